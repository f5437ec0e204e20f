#pragma once
// What the window tells beyond the states of the machine: one upgrade is one continuous story
// from the click to its outcome (the device's restart after the write included), an outcome
// stays visible in its look until the user acts, a stop ends in the write's real result, and
// when no usable device is there the status line says why and what to do.

#include <QObject>
#include <QTimer>

#include <functional>

class GuiSettings;
class MainWindow;

class UpgradeFeedback : public QObject {
    Q_OBJECT

public:
    // in_b1 tells whether the machine has no identified device.
    UpgradeFeedback(
        MainWindow *window, const GuiSettings *settings,
        std::function<bool()> in_b1 = [] { return true; });

    bool in_upgrade() const { return m_in_upgrade; }
    // The status line while no device is identified: the reason when one is known.
    QString no_device_text() const;

    // The click: the story begins; the status line says what is written over what (an empty
    // revision is an unknown one) and that the cable must stay.
    void started(const QString &from_revision, const QString &to_revision);
    // The worker wrote the image (also when a stop is pending).
    void written();
    // The device left after the write: the bar says it restarts, and a watchdog tells the
    // user what to do if it does not come back.
    void device_gone();
    void device_back();
    // The story ends without an outcome of its own (another device, a failed write offered
    // again): the window shows the machine's state as usual.
    void ended();
    // The read-back matches: after a write of this story, or without one (nothing to write).
    void finished_ok(const QString &already_current_text);
    // The read-back differs; without a write before it the text says what the device has.
    void finished_differs(const QString &unwritten_text);
    // The write failed: shown at once in the failure look, with the reason, until the next
    // click; nothing else on the window replaces it meanwhile.
    void write_failed(const QString &reason);
    bool failure_shown() const { return m_failure_shown; }

    // After Q or Escape: nothing goes on, but a write in progress ends in its real result.
    void stop(bool write_in_progress);
    bool stopped() const { return m_stopped; }
    // The worker thread has ended.
    void worker_ended();

    // From the worker: why no single usable device is there (a ReadinessHint).
    void set_hint(int hint, int count);
    bool has_hint() const { return m_hint != 0; }
    // The identification of the attached device failed; it is watched until it goes away.
    void identification_failed();
    // The worker started a new pass (A0): a device whose identification failed is gone.
    void new_pass();
    // The worker reported something: the device tool answers.
    void worker_alive();
    // The start-up version check got no answer: the device tool does not start.
    void set_tool_not_starting(bool not_starting) { m_tool_not_starting = not_starting; }
    // A device was identified.
    void device_identified();

    // Where the run's log is, told with every failure; empty when there is none.
    void set_log_path(const QString &path) { m_log_path = path; }

    static constexpr int default_restart_limit_ms = 30000;
    // How long the device may take to come back after the write.
    void setRestartLimit(int ms);
    // How long the worker may be silent while a tool runs before the window says so.
    void setSilenceLimit(int ms);
    void start_silence_watch();

private:
    QString text(const QString &id, const QString &argument = QString()) const;
    void set_status(const QString &id, const QString &argument = QString());
    // A failure's status text, with where the log is.
    void set_failure_status(const QString &text);
    void restart_overdue();
    void tool_silent();
    // Shows the no-device text when nothing else owns the status line.
    void refresh_no_device();

    MainWindow *m_window;
    const GuiSettings *m_settings;
    bool m_in_upgrade = false;
    bool m_written = false;
    bool m_failure_shown = false;
    bool m_stopped = false;
    bool m_awaiting_write = false;
    bool m_identify_failed = false;
    bool m_tool_silent = false;
    bool m_tool_not_starting = false;
    std::function<bool()> m_in_b1;
    int m_hint = 0;
    int m_count = 0;
    QString m_log_path;
    QTimer m_watchdog;
    QTimer m_silence;
};
