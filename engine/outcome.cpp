/*
 * Turns the end of serving a unit into the names, exit statuses and help text that scripts and
 * people see. One constant table holds a row for each outcome; the lookup, and through it the
 * header's inline helpers, reads that row, and the help text is printed by walking the same rows
 * in order. A separate switch folds the results of single phases into these outcomes, so a phase's
 * result passes through it before it has an exit status. The table doesn't change once it is
 * filled at program start.
 */
#include "engine/outcome.h"

#include "engine/platformwords.h"

#include <QStringList>

namespace {

// The order of the rows matters. done stands first because a failed lookup falls back to it and
// because already_current appends to the line before its own. The rest ascend by exit status, and
// the help text fills the gaps 2, 13, 14 and 16 with statuses that belong to no outcome. Two
// meanings come from function calls, so the table is filled during static initialisation: don't
// look it up from another file's static initialiser.
const OutcomeInfo outcomes[] = {
    { Outcome::done, "done", 0, "done: written, read back and equal" },
    { Outcome::already_current, "already_current", 0,
      "already current: read back and equal without writing" },
    { Outcome::no_device, "no_device", 3,
      "no device in its bootloader within the time-out, or it went away" },
    { Outcome::several_devices, "several_devices", 4, "more than one device attached" },
    { Outcome::wrong_product, "wrong_product", 5,
      "wrong or unknown product (another product, blank or unlisted OTP): nothing written" },
    { Outcome::access_denied, "access_denied", 6, platform_words::access_denied_meaning() },
    { Outcome::write_failed, "write_failed", 7, "the write failed" },
    { Outcome::read_back_differs, "read_back_differs", 8,
      "the flash read back differs from the image" },
    { Outcome::tool_not_runnable, "tool_not_runnable", 9,
      "dfu-util cannot be run (or there is no work area for it)" },
    { Outcome::device_error, "device_error", 10,
      "the device could not be identified (its OTP read failed)" },
    { Outcome::not_back, "not_back", 11,
      "written, but the device did not come back after the write: nothing was read back" },
    { Outcome::busy, "busy", 12, "the device is busy: another program holds it" },
    { Outcome::record_failed, "record_failed", 15,
      "a unit's record could not be written (a full or failing disk). A station's unit keeps "
      "its own result and its record waits (\"PASS, record waiting\"); no further unit is "
      "served until it is written, and 15 is given only when records still wait at the end" },
    { Outcome::not_checked, "not_checked", 17,
      "the flash could not be read back: nothing was compared (the unit is not known good)" },
    { Outcome::downgrade_refused, "downgrade_refused", 18,
      "the image is older than the unit's firmware, or their revisions cannot be compared: "
      "nothing written (--allow-downgrade writes it)" },
    { Outcome::write_hung, "write_hung", 19,
      "the write did not end within its limit and was waited for until it ended or was ended: "
      "the unit's flash is not known good; write it again" },
    { Outcome::interrupted, "interrupted", 130, platform_words::interrupted_meaning() },
};

} // namespace

// The reference points into the static table, so it may be kept as long as the program runs.
const OutcomeInfo &outcome_info(Outcome outcome)
{
    // A linear search by value, so rows need not follow the order of the enum.
    for (const OutcomeInfo &info : outcomes) {
        if (info.outcome == outcome)
            return info;
    }
    // An outcome without a row would read as done with status 0, so each new enumerator needs its
    // row in the table.
    return outcomes[0];
}

// The statuses without an outcome are hooked to the row they follow, so moving or removing the
// rows of already_current, busy or record_failed moves or drops those lines too.
QString exit_status_text(bool with_record_db)
{
    // The code is right-aligned in three columns so that 130 lines up with the rest: 5 gives "
    // 5  wrong or ..." and 130 gives "  130  interrupted ...".
    const auto line = [](int code, const char *meaning) {
        return QStringLiteral("  %1  %2").arg(code, 3).arg(QLatin1String(meaning));
    };
    QStringList lines;
    for (const OutcomeInfo &info : outcomes) {
        // The two successes share status 0, and usage errors come right after it.
        if (info.outcome == Outcome::already_current)
            lines.last() += QStringLiteral("; or ") + QLatin1String(info.meaning);
        else
            lines << line(info.exit_code, info.meaning);
        // Hooked to the second success rather than the first, since status 2 would otherwise split
        // the line that both share.
        if (info.outcome == Outcome::already_current)
            lines << line(exit_usage,
                          "usage error: unknown option, bad value or stray argument; or a "
                          "file named on the command line that cannot be used: a FIFO, a "
                          "device, a directory or a file over its size cap, a NUL byte, a "
                          "malformed file, or a raw --image without a matching SHA-256 "
                          "(nothing is touched)");
        // busy is 12, so 13 and then 14 follow it here.
        if (info.outcome == Outcome::busy)
            lines << line(exit_reader_left,
                          "the reader of standard output left (a closed pipe); a write in "
                          "progress was finished first");
        if (info.outcome == Outcome::busy)
            lines << line(exit_locked, "another velkora-flash serves devices on this machine");
        // Only where the build reaches the record database.
        if (info.outcome == Outcome::record_failed && with_record_db)
            lines << line(
                exit_record_db,
                "report, history, export: the record database cannot be reached or asked");
    }
    return QStringLiteral("Exit status:\n") + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Two pairs share an outcome: device_changed ends as no_device, and device_lost as write_failed.
// The outcomes already_current, wrong_product, record_failed and downgrade_refused don't come from
// a phase's result. ok becomes done whichever phase it came from, so it means success only for the
// phase that completes the unit.
Outcome outcome_of(PhaseResult result)
{
    // Without a default label, a compiler that checks switches over enums can point out a new
    // PhaseResult that has no case.
    switch (result) {
    case PhaseResult::ok:
        return Outcome::done;
    case PhaseResult::no_device:
    case PhaseResult::device_changed:
        return Outcome::no_device;
    case PhaseResult::several_devices:
        return Outcome::several_devices;
    case PhaseResult::access_denied:
        return Outcome::access_denied;
    case PhaseResult::busy:
        return Outcome::busy;
    case PhaseResult::tool_not_runnable:
        return Outcome::tool_not_runnable;
    case PhaseResult::tool_failed:
        return Outcome::device_error;
    case PhaseResult::write_failed:
    case PhaseResult::device_lost:
        return Outcome::write_failed;
    case PhaseResult::write_hung:
        return Outcome::write_hung;
    case PhaseResult::not_back:
        return Outcome::not_back;
    case PhaseResult::differs:
        return Outcome::read_back_differs;
    case PhaseResult::not_read:
        return Outcome::not_checked;
    case PhaseResult::interrupted:
        return Outcome::interrupted;
    }
    // Reached only by a value outside the enumerators; it then counts as a failure, not as done.
    return Outcome::device_error;
}
