#pragma once
// The window's view of the upgrade: follows the machine's states and the worker's reports and
// keeps what the window shows (a Shown with its facts), so that an outcome stays until the user
// acts and no later judgement of the device overwrites what really happened. What each Shown
// looks like is the table's (screen.h). No widget here.

#include "view/screen.h"

#include <QObject>
#include <QTimer>

// The machine's states, as the view follows them.
enum class MachineState { B1, B2, B3, B4, B5, B6, B7, B8, B9, B10 };

// What the machine knows of the device it judged.
struct DeviceSeen {
    quint8 product_type = 0;
    QString revision;
    QString serial;
    // The session wrote it whole and now checks the write.
    bool written = false;
};

class UpgradeView : public QObject {
    Q_OBJECT

public:
    UpgradeView(TextLookup texts, quint8 accepted_type, const QString &wanted_revision,
                QObject *parent = nullptr);

    const Screen &screen() const { return m_screen; }
    Shown shown() const { return m_screen.shown; }
    void set_log_path(const QString &path) { m_facts.log_path = path; }

    // The machine entered a state.
    void entered(MachineState state, const DeviceSeen &device);
    // The install button was clicked while the machine was in this state.
    void clicked(MachineState state);

    // The worker's reports.
    void written();
    void write_failed(const QString &reason);
    void restart_failed(const QString &reason);
    void check_failed(const QString &reason);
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
    // The same Shown again with facts that changed.
    void refresh(Shown only_when);
    void tool_silent();
    void tool_waiting();

    TextLookup m_texts;
    ScreenFacts m_facts;
    Screen m_screen;
    MachineState m_state = MachineState::B1;
    bool m_after_write = false;
    bool m_stopped = false;
    bool m_awaiting_write = false;
    // The window serves no device: another program does, or the tool cannot run.
    bool m_locked = false;
    QString m_device_logged;
    QTimer m_silence;
    QTimer m_waiting;
};
