/*
 * Keeps one unit's upgrade as a state machine: m_next names the step the front-end carries out,
 * and the matching call brings the result back and moves m_next on. A write with its check runs
 * through identified(), written(), restarted(), identified() again and compared(); the second
 * identification is judged differently because m_written is set by then. judge() turns a situation
 * into the next step through decide(), while finish() records an outcome and ends the session.
 * found() clears what belonged to the unit before, so it comes first for a new unit.
 */
#include "engine/upgradesession.h"

#include "info/productcatalogue.h"

#include <QDebug>

namespace {

// Words for the unit that came back, for the reason given when it is not the written one. A
// missing record and a blank OTP are tested first, so that no type or revision is quoted from
// them.
QString unit_text(const DeviceInfo &info)
{
    if (!info.valid)
        return QStringLiteral("no product record");
    if (info.otp.blank)
        return QStringLiteral("blank OTP");
    const QString revision = info.FW_revision.isEmpty() ? QStringLiteral("none") : info.FW_revision;
    return QStringLiteral("%1, firmware %2").arg(short_name_of(info.device_type), revision);
}

} // namespace

UpgradeSession::UpgradeSession(const SessionTerms &terms) : m_terms(terms) { }

bool UpgradeSession::returning(const ListedDevice &device) const
{
    // Only the written unit's return after its restart continues the session: the same port,
    // serial number and bus address as what came back. Anything else, after an outcome or an
    // unplug, is a new unit, whatever its serial number.
    return m_next == Step::identify && m_written && device.port_path == m_device.port_path
        && device.serial == m_device.serial && device.devnum == m_device.devnum;
}

void UpgradeSession::found(const ListedDevice &device)
{
    // Both flags are settled before m_device is overwritten, since returning() compares the new
    // listing with the stored one. For a returning unit m_written survives, and identified() then
    // expects the written revision.
    if (!returning(device)) {
        m_unfinished = false;
        m_written = false;
    }
    m_device = device;
    m_info = DeviceInfo();
    m_judgement = Judgement();
    m_outcome = Outcome::no_device;
    m_has_outcome = false;
    m_phase = Phase::find;
    m_reason.clear();
    m_next = Step::identify;
}

void UpgradeSession::identified(const PhaseOutcome &phase, const DeviceInfo &info)
{
    m_info = info;
    m_phase = phase.ok() ? Phase::judge : Phase::identify;
    if (!phase.ok()) {
        // A failed identification has no verdict, so the judgement made before a restart must not
        // stay in its place.
        m_judgement = Judgement();
        finish(outcome_of(phase.result), phase.reason);
        return;
    }
    m_judgement.verdict = judge_device(info, m_terms.accepted_type, m_terms.wanted_revision);
    Situation situation = situation_of(m_judgement.verdict);
    if (m_written) {
        // What came back after the restart is the written unit only if it is the product with
        // the written revision; of anything else nothing is said about the written unit.
        if (m_judgement.verdict != Verdict::revision_current) {
            m_judgement.situation = situation;
            finish(Outcome::not_back,
                   QStringLiteral("another unit came back at the port (%1): the written unit "
                                  "is not verified")
                       .arg(unit_text(info)));
            return;
        }
        situation = Situation::written;
    } else if (situation == Situation::revision_differs && !image_allowed()) {
        // Turned into a situation of its own here, so that decide() can tell a refused image from
        // a plain difference. A unit with firmware newer than the image lands here unless
        // allow_downgrade is set.
        situation = Situation::downgrade;
    }
    judge(situation);
}

RevisionOrder UpgradeSession::revision_order() const
{
    // The unit's revision comes first: newer means that the unit is newer than the image, so
    // writing would be a downgrade.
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

// Outcome and reason change here only on refuse. A caller that reports a failure stores them
// before the call, because after report_failure or a declined offer they are what the session ends
// with.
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

// An answer outside the two offers is ignored, so a late or repeated click cannot move the
// session. A no keeps the outcome known so far: none for a fresh unit, the failure if the offer
// followed one.
void UpgradeSession::answer(bool yes)
{
    if (m_next != Step::offer_write && m_next != Step::offer_check)
        return;
    if (!yes) {
        m_next = Step::ended;
        return;
    }
    m_next = m_next == Step::offer_write ? Step::write : Step::read_back;
}

void UpgradeSession::written(const PhaseOutcome &phase)
{
    m_phase = Phase::write;
    if (phase.ok()) {
        // From here on the next identification must show the written revision, and a matching
        // read-back ends as done instead of already_current. An earlier failure is wiped, since
        // the whole write replaces it.
        m_written = true;
        m_unfinished = false;
        m_outcome = Outcome::no_device;
        m_has_outcome = false;
        m_reason = phase.reason;
        m_next = Step::await_restart;
        return;
    }
    m_outcome = outcome_of(phase.result);
    m_has_outcome = true;
    m_reason = phase.reason;
    // Only a write that reached the flash leaves it incomplete; one refused before it began
    // (busy, no access, exchanged, stopped) left the unit as it was.
    if (phase.result != PhaseResult::write_failed && phase.result != PhaseResult::device_lost
        && phase.result != PhaseResult::write_hung) {
        // m_unfinished is left as it is: if an earlier write was cut and the retry is refused as
        // busy, the flash is still incomplete.
        m_next = Step::ended;
        return;
    }
    m_unfinished = true;
    m_written = false;
    judge(Situation::write_failed);
}

void UpgradeSession::restarted(const PhaseOutcome &phase, const ListedDevice &returned)
{
    m_phase = Phase::restart;
    if (!phase.ok()) {
        // Written: whatever else answered at the port, the written unit did not come back.
        finish(phase.result == PhaseResult::device_changed ? Outcome::not_back
                                                           : outcome_of(phase.result),
               phase.reason);
        return;
    }
    // The bus address can change with the restart; storing the new listing lets a found() for it
    // count as returning.
    m_device = returned;
    m_next = Step::identify;
}

void UpgradeSession::compared(const PhaseOutcome &phase)
{
    m_phase = Phase::read_back;
    switch (phase.result) {
    case PhaseResult::ok:
        // m_reason is passed through, so a remark that came with the successful write stays in the
        // final outcome.
        finish(m_written ? Outcome::done : Outcome::already_current, m_reason);
        return;
    case PhaseResult::differs:
        m_outcome = Outcome::read_back_differs;
        m_has_outcome = true;
        m_reason = phase.reason;
        judge(m_written ? Situation::written_but_differs : Situation::current_but_differs);
        return;
    case PhaseResult::not_read:
        m_outcome = Outcome::not_checked;
        m_has_outcome = true;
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
    m_has_outcome = true;
    m_reason = reason;
    m_next = Step::ended;
}

SessionState UpgradeSession::state() const
{
    SessionState state;
    state.next = m_next;
    state.phase = m_phase;
    state.judgement = m_judgement;
    state.outcome = m_outcome;
    state.has_outcome = m_has_outcome;
    state.reason = m_reason;
    state.device = m_device;
    state.product_type = m_info.otp.product.type;
    state.revision = m_info.FW_revision;
    state.written_whole = m_written;
    state.write_unfinished = m_unfinished;
    return state;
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
