#pragma once
// The window's driver step on Windows: when the device cannot be opened, what holds it and what
// to do; with the signed driver package beside the program, "Install the USB driver" runs
// pnputil elevated and tells its answer, and the device is tried again. Linux asks nothing and
// says nothing new. No widget here.

#include "device/driverquery.h"
#include "device/driverstep.h"
#include "view/screen.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

class DriverOffer : public QObject {
    Q_OBJECT

public:
    // What the offer asks and runs: the platform's, or a test's stand-ins.
    struct Tools {
        std::function<DriverBinding()> query;
        QString pnputil;
        driver_step::Package package;
        // Runs pnputil elevated, asking the flag between short waits.
        std::function<ElevatedRun(const QString &program, const QStringList &arguments,
                                  const std::function<bool()> &cancelled)>
            run;
    };
    static Tools platform_tools();
    // Test programs replace the platform's tools before start-up; shipped programs never do.
    static void use_stand_ins(const Tools &tools);

    explicit DriverOffer(QObject *parent = nullptr);
    ~DriverOffer() override;

    // The device cannot be opened: asks what holds it.
    void device_refused();
    void install();
    bool installing() const { return m_thread != nullptr; }

signals:
    // What the status line says of the driver, and what its button does.
    void told(const QString &text, DriverAction action);
    // pnputil ended: the device is worth trying again.
    void retry();

private:
    void ended(const ElevatedRun &run);
    void stop_waiting();
    DriverAction action_for(const DriverBinding &binding) const;

    Tools m_tools;
    DriverBinding m_binding;
    // What the last pnputil run came to, told until the device is refused with another driver.
    QString m_outcome;
    DriverBinding m_outcome_binding;
    DriverAction m_outcome_action = DriverAction::none;
    bool m_outcome_kept = false;
    QThread *m_thread = nullptr;
    std::atomic_bool m_cancelled { false };
};
