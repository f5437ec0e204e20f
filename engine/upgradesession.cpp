#include "engine/upgradesession.h"

#include <QDebug>

UpgradeSession::UpgradeSession(const SessionTerms &terms) : m_terms(terms) { }

bool UpgradeSession::same_unit(const ListedDevice &device) const
{
    // A serial number that names no one chip cannot carry a unit's history to another port.
    const bool usable = !device.serial.isEmpty() && device.serial != QLatin1String("UNKNOWN");
    if (usable)
        return device.serial == m_device.serial;
    return device.serial == m_device.serial && device.port_path == m_device.port_path;
}

void UpgradeSession::found(const ListedDevice &device)
{
    if (!same_unit(device) || !(m_unfinished || m_written)) {
        m_unfinished = false;
        m_written = false;
    }
    m_device = device;
    m_info = DeviceInfo();
    m_judgement = Judgement();
    m_outcome = Outcome::no_device;
    m_reason.clear();
    m_next = Step::identify;
}

void UpgradeSession::identified(const PhaseOutcome &phase, const DeviceInfo &info)
{
    m_info = info;
    if (!phase.ok()) {
        m_judgement = Judgement();
        finish(outcome_of(phase.result), phase.reason);
        return;
    }
    m_judgement.verdict = judge_device(info, m_terms.accepted_type, m_terms.wanted_revision);
    Situation situation = situation_of(m_judgement.verdict);
    // What the firmware block says of a unit this session wrote is not taken at its word: a
    // write that did not finish leaves a block that may name any revision.
    const bool accepted = m_judgement.verdict == Verdict::revision_differs
        || m_judgement.verdict == Verdict::revision_current;
    if (accepted && m_unfinished)
        situation = Situation::write_failed;
    else if (accepted && m_written)
        situation = Situation::written;
    else if (situation == Situation::revision_differs && !image_allowed())
        situation = Situation::downgrade;
    judge(situation);
}

RevisionOrder UpgradeSession::revision_order() const
{
    return compare_revisions(m_info.FW_revision, m_terms.wanted_revision);
}

bool UpgradeSession::image_allowed() const
{
    // Never an upgrade unless the numbers say so: a pair that cannot be ordered is refused as
    // an older image is.
    switch (revision_order()) {
    case RevisionOrder::newer:
        return m_terms.allow_downgrade;
    case RevisionOrder::incomparable:
        return m_terms.allow_downgrade || m_terms.allow_incomparable;
    case RevisionOrder::older:
    case RevisionOrder::equal:
        return true;
    }
    return false;
}

void UpgradeSession::judge(Situation situation)
{
    m_judgement.situation = situation;
    m_judgement.action = decide(situation, m_terms.front);
    switch (m_judgement.action) {
    case Action::refuse:
        finish(situation == Situation::downgrade ? Outcome::downgrade_refused
                                                 : Outcome::wrong_product,
               QString());
        return;
    case Action::offer_write:
        m_next = Step::offer_write;
        return;
    case Action::write:
        m_next = Step::write;
        return;
    case Action::compare_first:
        m_next = Step::read_back;
        return;
    case Action::offer_check:
        m_next = Step::offer_check;
        return;
    case Action::report_failure:
        m_next = Step::ended;
        return;
    }
}

void UpgradeSession::answer(bool yes)
{
    if (m_next == Step::offer_write)
        m_next = yes ? Step::write : Step::ended;
    else if (m_next == Step::offer_check)
        m_next = yes ? Step::read_back : Step::ended;
}

void UpgradeSession::written(const PhaseOutcome &phase)
{
    if (phase.ok()) {
        m_written = true;
        m_unfinished = false;
        m_reason = phase.reason;
        m_next = Step::await_restart;
        return;
    }
    m_outcome = outcome_of(phase.result);
    m_reason = phase.reason;
    // Only a write that reached the flash leaves it incomplete; one refused before it began
    // (busy, no access, exchanged, stopped) left the unit as it was.
    if (phase.result != PhaseResult::write_failed && phase.result != PhaseResult::device_lost
        && phase.result != PhaseResult::write_hung) {
        m_next = Step::ended;
        return;
    }
    m_unfinished = true;
    m_written = false;
    judge(Situation::write_failed);
}

void UpgradeSession::restarted(const PhaseOutcome &phase, const ListedDevice &returned)
{
    if (!phase.ok()) {
        finish(outcome_of(phase.result), phase.reason);
        return;
    }
    m_device = returned;
    m_next = Step::identify;
}

void UpgradeSession::compared(const PhaseOutcome &phase)
{
    switch (phase.result) {
    case PhaseResult::ok:
        finish(m_written ? Outcome::done : Outcome::already_current, m_reason);
        return;
    case PhaseResult::differs:
        m_outcome = Outcome::read_back_differs;
        m_reason = phase.reason;
        judge(m_written ? Situation::written_but_differs : Situation::current_but_differs);
        return;
    case PhaseResult::not_read:
        m_outcome = Outcome::not_checked;
        m_reason = phase.reason;
        judge(Situation::check_failed);
        return;
    default:
        finish(outcome_of(phase.result), phase.reason);
        return;
    }
}

void UpgradeSession::finish(Outcome outcome, const QString &reason)
{
    m_outcome = outcome;
    m_reason = reason;
    m_next = Step::ended;
}

QString name_of(Step step)
{
    switch (step) {
    case Step::identify:
        return QStringLiteral("identify");
    case Step::offer_write:
        return QStringLiteral("offer_write");
    case Step::write:
        return QStringLiteral("write");
    case Step::await_restart:
        return QStringLiteral("await_restart");
    case Step::offer_check:
        return QStringLiteral("offer_check");
    case Step::read_back:
        return QStringLiteral("read_back");
    case Step::ended:
        return QStringLiteral("ended");
    }
    return QString();
}
