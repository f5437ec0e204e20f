#pragma once
// What the window shows at each step and outcome of an upgrade: the status line and the
// progress bar, decided by one table (screentable.cpp) from what is shown and the facts of the
// device. No widget here: the wiring puts a Screen on the window.

#include "device/toolfault.h"

#include <QString>

#include <functional>

// What the window is telling now: a step of the upgrade, or how it ended.
enum class Shown {
    no_device,
    offered,
    other_product,
    no_identity,
    writing,
    restarting,
    not_back,
    verifying,
    done,
    already_current,
    differs,
    differs_unwritten,
    write_failed,
    check_failed,
    click_no_device,
    stopped,
    stopping_after_write,
    written_not_checked,
    write_failed_stopped,
    // The device tool has not answered for longer than a run may take.
    no_answer,
    // The device of an outcome was unplugged: the outcome stays, ready for the next device.
    ready_next,
    // Another program serves devices on this machine: this window does not.
    locked_out,
    // The device tool cannot run here (no work area, a full disk, a tool that cannot start):
    // this window serves no device.
    tool_cannot_run,
    // The unit at the port was not the one judged when the write was to start: nothing written.
    device_changed,
    // The unit's firmware is newer than the tool's: the write offered is a downgrade.
    downgrade_offered,
};

enum class BarKind {
    // Hidden, with the text that must never be seen.
    hidden,
    // Fills itself over the given seconds, ahead of which the tool's own progress moves it.
    running,
    // Full, in the running look: a step that waits on the device.
    full,
    // An outcome in its look; warnings and failures are announced.
    outcome,
    // As it is.
    keep,
    // A running bar that nothing drives any more is taken away; an outcome stays.
    settle,
};

enum class Look { running, success, warning, failure };

// What the button beside a refused device's line does on Windows.
enum class DriverAction {
    none,
    // "Install the USB driver": pnputil, elevated.
    install,
    // "USB driver steps": the way by hand.
    show_steps,
};

// What the table's texts are made of.
struct ScreenFacts {
    quint8 product_type = 0;
    quint8 accepted_type = 0;
    // The device's firmware revision (empty: unknown) and the one written.
    QString revision;
    QString wanted_revision;
    QString serial;
    // The worker's reason for the last failure, with the tool's words in parentheses.
    QString reason;
    // Why no usable device is there (a ReadinessHint) and how many devices were seen.
    int hint = 0;
    int count = 0;
    bool identify_failed = false;
    // Why the PC's work folder cannot be used, when that made the identification fail.
    QString work_area_problem;
    bool tool_silent = false;
    // The tool has not answered for a few seconds, not yet long enough to give up.
    bool tool_waiting = false;
    bool tool_not_starting = false;
    // Where the run's log is; every failure points to it.
    QString log_path;
    // The USB access rule: installed where udev reads it (reload it), or a file to copy there.
    QString access_rule;
    bool access_rule_installed = false;
    // On Windows: what holds the device that cannot be opened and what to do, in place of the
    // rule; and whether the window offers to install the driver.
    QString driver_step;
    DriverAction driver_action = DriverAction::none;
    // The firmware block names a revision the flash may not hold: the last write did not finish
    // or the flash differs from the image.
    bool incomplete = false;
    // The install button was pressed with no device there, under a failure kept in view.
    bool click_no_device = false;
    // What ready_next keeps in view: the outcome before the unplug.
    Shown last_outcome = Shown::no_device;
    // Who serves devices instead of this window.
    QString lock_holder;
    // Why the device tool cannot run.
    ToolFault tool_fault;
};

struct Screen {
    Shown shown = Shown::no_device;
    // Rich text of the status line.
    QString status;
    BarKind bar = BarKind::hidden;
    QString caption;
    double seconds = 0;
    Look look = Look::running;
    bool full = false;
    // The status line asks for a click (try again): the button takes it, whatever the machine
    // last said of the device.
    bool invites_click = false;
    // The driver's button beside the line.
    DriverAction driver_action = DriverAction::none;
    // The install button's text.
    QString button;
};

using TextLookup = std::function<QString(const QString &id)>;

// The one table: what the window shows for each Shown.
Screen screen_for(Shown shown, const ScreenFacts &facts, const TextLookup &texts);
// Stable names, for the log and the tests.
QString name_of(Shown shown);
// Whether an outcome stays in view, ready for the next device, once its device is unplugged.
bool stays_after_unplug(Shown shown);
// Whether a failure stays as it is once its device is unplugged: its advice still holds.
bool kept_after_unplug(Shown shown);
