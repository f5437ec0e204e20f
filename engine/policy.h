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
    // The write failed, or the device went away during it.
    write_failed,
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
    // Tell the failure as it happened; nothing is read back.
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
