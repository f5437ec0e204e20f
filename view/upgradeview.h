#pragma once
// The window's view of the upgrade: follows the upgrade session's state, as the worker passes it
// on, and keeps what the window shows (a Shown with its facts), so that an outcome stays until a
// new unit is judged. Which Shown a state gives is one table's (sessionshown.h), what each Shown
// looks like another's (screen.h). No widget here.

#include "engine/upgradesession.h"
#include "view/screen.h"

#include <QMetaType>
#include <QObject>
#include <QTimer>

// The machine's states, as the view follows them.
enum class MachineState { B1, B2, B3, B4, B5, B6, B7, B8, B9, B10 };

class UpgradeView : public QObject {
    Q_OBJECT

public:
    UpgradeView(TextLookup texts, quint8 accepted_type, const QString &wanted_revision,
                QObject *parent = nullptr);

    const Screen &screen() const { return m_screen; }
    Shown shown() const { return m_screen.shown; }
    void set_log_path(const QString &path) { m_facts.log_path = path; }

    // The session's state after one of its steps.
    void session(const SessionState &state);
    const SessionState &session_state() const { return m_session; }
    // The machine entered a state; B1: no identified device (unplugged, or restarting).
    void entered(MachineState state);
    // The install button was clicked while the machine was in this state.
    void clicked(MachineState state);

    // The worker's reports besides the session's.
    void readiness(int hint, int count);
    void identification_failed();
    // The identification that follows failed for the PC's work folder, not for the device.
    void work_area_unusable(const QString &reason);
    // A new idle pass: a device whose identification failed is gone.
    void new_pass();
    // Anything from the worker: the device tool answers.
    void alive();
    void set_tool_not_starting(bool not_starting);
    // Where the USB access rule is, and whether udev reads it from there.
    void set_access_rule(const QString &path, bool installed);
    // What holds the device that cannot be opened, and whether its driver is offered.
    void set_driver_step(const QString &text, DriverAction action);
    bool device_refused() const;
    // Another program serves devices on this machine: this window tells so and nothing else.
    void locked_out(const QString &holder);
    // The device tool cannot run: this window tells why and what to do, and nothing else.
    void tool_cannot_run(const ToolFault &fault);

    // How long the worker may be silent while a tool runs before the window says so; after the
    // shorter wait it says that it waits.
    void set_silence_limit(int ms) { m_silence.setInterval(ms); }
    void set_waiting_limit(int ms) { m_waiting.setInterval(ms); }
    void start_silence_watch();

    // After Q or Escape: nothing goes on, but a write in progress ends in its real result.
    void stop(bool write_in_progress);
    bool stopped() const { return m_stopped; }
    void worker_ended();

signals:
    void changed(const Screen &screen);

private:
    void show(Shown shown);
    // Takes the unit's facts from the session's state, with a log line for a new device.
    void take_facts(const SessionState &state);
    // The device is gone (or another one is there): what of the last outcome stays in view.
    void unplugged();
    // After a stop, the write that was let finish has ended.
    void write_ended_after_stop(const SessionState &state);
    // The same Shown again with facts that changed.
    void refresh(Shown only_when);
    void tool_silent();
    void tool_waiting();

    TextLookup m_texts;
    ScreenFacts m_facts;
    Screen m_screen;
    SessionState m_session;
    // A failure kept in view after its device was unplugged.
    bool m_kept = false;
    bool m_stopped = false;
    bool m_awaiting_write = false;
    // The window serves no device: another program does, or the tool cannot run.
    bool m_locked = false;
    QString m_device_logged;
    QTimer m_silence;
    QTimer m_waiting;
};
