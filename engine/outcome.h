#pragma once
// How serving a unit (or a one-shot run) ended, and the exit status each outcome gives; both
// programs speak it. The exit statuses are promised to scripts: never renumber them.

#include "engine/phaseoutcome.h"

#include <QString>

enum class Outcome {
    done,
    already_current,
    no_device,
    several_devices,
    wrong_product,
    access_denied,
    write_failed,
    read_back_differs,
    tool_not_runnable,
    device_error,
    interrupted,
    not_back,
    busy,
    // The unit's record could not be written whole: nothing of the unit may be taken as known.
    record_failed,
    // The flash could not be read back (or came back short): nothing was compared.
    not_checked,
    // The image is older than the unit's firmware, or their revisions cannot be compared:
    // nothing written.
    downgrade_refused,
    // The write did not end within its limit (it was never cut).
    write_hung,
};

constexpr int exit_usage = 2;
// Standard output's reader left (a closed pipe); a write in progress was finished first.
constexpr int exit_reader_left = 13;
// Another velkora-flash serves devices on this machine.
constexpr int exit_locked = 14;
// report or history: the record database cannot be reached or asked.
constexpr int exit_record_db = 16;

struct OutcomeInfo {
    Outcome outcome;
    // Stable name for records and JSON lines.
    const char *name;
    int exit_code;
    // What it means, for --help.
    const char *meaning;
};

const OutcomeInfo &outcome_info(Outcome outcome);
inline int exit_code_of(Outcome outcome)
{
    return outcome_info(outcome).exit_code;
}
inline QString name_of(Outcome outcome)
{
    return QLatin1String(outcome_info(outcome).name);
}
inline bool passed(Outcome outcome)
{
    return outcome == Outcome::done || outcome == Outcome::already_current;
}
// "PASS" or "FAIL", as the operator reads it.
inline QString result_text(Outcome outcome)
{
    return passed(outcome) ? QStringLiteral("PASS") : QStringLiteral("FAIL");
}
// The table of exit statuses, one line each, for --help; the record database's only with it.
QString exit_status_text(bool with_record_db = true);

// The outcome a phase's result gives the unit.
Outcome outcome_of(PhaseResult result);
