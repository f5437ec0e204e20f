#pragma once
// What the window tells beyond the states of the machine: one upgrade is one continuous story
// from the click to its outcome (the device's restart after the write included), a difference
// found after writing stays visible, and when no single usable device is found the status
// line says why.

#include <QObject>
#include <QTimer>

class GuiSettings;
class MainWindow;

class UpgradeFeedback : public QObject {
    Q_OBJECT

public:
    UpgradeFeedback(MainWindow *window, const GuiSettings *settings);

    bool in_upgrade() const { return m_in_upgrade; }
    // The status line while no device is identified: the reason when one is known.
    QString no_device_text() const;

    // The click: the story begins.
    void started();
    // The device left after the write: the bar says it restarts, and a watchdog tells the
    // user what to do if it does not come back.
    void device_gone();
    void device_back();
    // The story ends without an outcome of its own (another device, a failed write offered
    // again): the window shows the machine's state as usual.
    void ended();
    void finished_ok();
    void finished_differs();
    // The write failed: shown at once in the failure look, with the reason, until the next
    // click; nothing else on the window replaces it meanwhile.
    void write_failed(const QString &reason);
    bool failure_shown() const { return m_failure_shown; }
    // After Q or Escape nothing goes on.
    void stop();
    // From the worker: why no single usable device is there (a ReadinessHint).
    void set_hint(int hint, int count);
    bool has_hint() const { return m_hint != 0; }

    static constexpr int default_restart_limit_ms = 30000;
    // How long the device may take to come back after the write.
    void setRestartLimit(int ms);

private:
    void set_status(const QString &id, const QString &argument = QString());
    void restart_overdue();

    MainWindow *m_window;
    const GuiSettings *m_settings;
    bool m_in_upgrade = false;
    bool m_failure_shown = false;
    int m_hint = 0;
    int m_count = 0;
    QTimer m_watchdog;
};
