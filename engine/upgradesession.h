#pragma once
// One unit's upgrade as a sequence: identify, judge, decide, [confirm], write, await the restart,
// identify again, read back, outcome. The session holds what happened to its unit, across the
// restart and across a failed write, and says which step comes next; the front-ends only carry
// the steps out (the window's worker in its states, velkora-flash in UnitFlow) and answer the
// offers. Every decision is decide()'s (engine/policy.h).

#include "device/devicediscovery.h"
#include "engine/outcome.h"
#include "engine/phaseoutcome.h"
#include "engine/policy.h"
#include "info/eligibility.h"
#include "info/fwinfo.h"
#include "info/revisionorder.h"

#include <QMetaType>
#include <QString>

// What the session asks of its front-end next.
enum class Step {
    identify,
    // The write waits for the front-end's answer (the window's click).
    offer_write,
    write,
    await_restart,
    // The check waits for the front-end's answer.
    offer_check,
    read_back,
    ended,
};

struct SessionTerms {
    // The product this tool upgrades, and the revision of the image it writes.
    quint8 accepted_type = 0;
    QString wanted_revision;
    Front front = Front::window;
    // An image older than the unit's firmware is written as any other; so is one whose revision
    // cannot be compared with the unit's.
    bool allow_downgrade = false;
    // Only an image whose revision cannot be compared with the unit's is written as any other.
    bool allow_incomparable = false;
};

struct Judgement {
    Verdict verdict = Verdict::not_identified;
    Situation situation = Situation::not_identified;
    Action action = Action::refuse;
};

// What the session tells of its unit after each call: its front-ends show and record this, and
// nothing else of their own.
struct SessionState {
    Step next = Step::identify;
    // The phase whose result the session took last.
    Phase phase = Phase::find;
    Judgement judgement;
    // What became of the unit so far; no_device until an outcome is known.
    Outcome outcome = Outcome::no_device;
    // An outcome is known (next is ended, or a failure waits for the answer to an offer).
    bool has_outcome = false;
    QString reason;
    // The unit as listed and as last identified.
    ListedDevice device;
    quint8 product_type = 0;
    QString revision;
    bool written_whole = false;
    bool write_unfinished = false;
};

class UpgradeSession {
public:
    explicit UpgradeSession(const SessionTerms &terms = SessionTerms());

    void set_terms(const SessionTerms &terms) { m_terms = terms; }
    const SessionTerms &terms() const { return m_terms; }

    // The unit was found at its port. Only the written unit back from its restart (same port,
    // serial number and bus address) keeps what the session knows of it; anything else is a
    // new unit, judged afresh.
    void found(const ListedDevice &device);
    // The identification's result, and the judgement and decision that follow from it.
    void identified(const PhaseOutcome &phase, const DeviceInfo &info);
    // The front-end's answer to offer_write or offer_check.
    void answer(bool yes);
    void written(const PhaseOutcome &phase);
    // After a write: what came back at the port.
    void restarted(const PhaseOutcome &phase, const ListedDevice &returned);
    void compared(const PhaseOutcome &phase);

    Step next() const { return m_next; }
    const Judgement &judgement() const { return m_judgement; }
    // All of the above at once, for a front-end on another thread.
    SessionState state() const;
    // What became of the unit so far; final once next() is Step::ended.
    Outcome outcome() const { return m_outcome; }
    QString reason() const { return m_reason; }
    const ListedDevice &device() const { return m_device; }
    // The unit's flash holds part of an image: its last write failed or was cut.
    bool write_unfinished() const { return m_unfinished; }
    // Written whole in this session.
    bool written_whole() const { return m_written; }
    // The unit's firmware against the image, by their version numbers.
    RevisionOrder revision_order() const;

private:
    // The written unit, back after its restart.
    bool returning(const ListedDevice &device) const;
    // The image may be written over the unit's firmware, as the terms allow.
    bool image_allowed() const;
    // Decides the situation and goes on to the step its action asks for.
    void judge(Situation situation);
    void finish(Outcome outcome, const QString &reason);

    SessionTerms m_terms;
    ListedDevice m_device;
    DeviceInfo m_info;
    Judgement m_judgement;
    Step m_next = Step::identify;
    Outcome m_outcome = Outcome::no_device;
    QString m_reason;
    bool m_unfinished = false;
    bool m_written = false;
    bool m_has_outcome = false;
    Phase m_phase = Phase::find;
};

QString name_of(Step step);

Q_DECLARE_METATYPE(SessionState)
