#pragma once
// What the upgrade does next for each judgement of a unit, in each front-end: the one table of
// policy, also written out in docs/design.md.

#include "info/eligibility.h"

#include <QList>

enum class Front {
    // The window: a person looks at the device and clicks.
    window,
    // velkora-flash for one device.
    one_shot,
    // velkora-flash --force, for one device or at a station.
    forced,
    // velkora-flash --station: units served unattended.
    station,
};

enum class Situation {
    not_identified,
    blank_otp,
    other_product,
    revision_differs,
    revision_current,
    // The unit runs the embedded revision, yet its flash differs from the image.
    current_but_differs,
    // The unit's last write failed or was cut: its flash is incomplete, whatever its firmware
    // block now says.
    write_failed,
    // Written whole and back after its restart: the write is to be checked.
    written,
    // Written whole, and the check found a difference.
    written_but_differs,
    // The read-back could not be made: nothing was compared.
    check_failed,
    // The unit runs a newer firmware than the image (revisions compared as version numbers), or
    // one whose revision cannot be compared with the image's.
    downgrade,
};

enum class Action {
    // Nothing is written; the unit's outcome says why.
    refuse,
    // The write waits for a person's click.
    offer_write,
    // Write now.
    write,
    // Read back and compare first; write only on a difference.
    compare_first,
    // The check waits for a person's click.
    offer_check,
    // Tell the failure as it happened; nothing more is done to the unit.
    report_failure,
};

struct PolicyRow {
    Situation situation;
    Front front;
    Action action;
    // Why, where the front-ends differ.
    const char *why;
};

const QList<PolicyRow> &policy_table();
Action decide(Situation situation, Front front);
Situation situation_of(Verdict verdict);
// Stable names, for the log and the tests.
QString name_of(Situation situation);
QString name_of(Action action);
