#pragma once
// What one phase of serving a unit did: what happened, a reason a person can read, and the
// tool run that decided it.

#include "device/toolrunner.h"

#include <QString>

enum class Phase { find, identify, judge, write, restart, read_back };

enum class PhaseResult {
    ok,
    // Nothing usable there, or the device exchanged before the phase: nothing done to it.
    no_device,
    several_devices,
    access_denied,
    busy,
    // Another device answered at the port (after the write): it is not the one written.
    device_changed,
    // The tool could not be run at all.
    tool_not_runnable,
    // The tool failed without a known cause (the identification's reads).
    tool_failed,
    // The write failed; the device is still there.
    write_failed,
    // The device went away during the write.
    device_lost,
    // The write outlived its limit: whatever it did in the end, the flash is not known good.
    write_hung,
    // After the write the device did not come back in time.
    not_back,
    // Read back whole, and it differs from the image.
    differs,
    // The read-back could not be made (or came back short).
    not_read,
    // A stop cut the phase short.
    interrupted,
};

struct PhaseOutcome {
    PhaseResult result = PhaseResult::ok;
    QString reason;
    // The run that decided it; exit code 0 and nothing else when no run did.
    ToolResult tool;

    bool ok() const { return result == PhaseResult::ok; }
};

// Stable names, for the log and the tests.
QString name_of(PhaseResult result);
