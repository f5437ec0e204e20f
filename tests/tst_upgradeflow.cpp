// Whole upgrades without a window: the worker thread and the state machine together against
// the simulated device, started and stopped in the application's order.

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/workarea.h"
#include "info/fwinfo.h"
#include "support/signalrecorder.h"
#include "support/simulatorsession.h"
#include "window/resources.h"

#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// The worker and the machine wired as at start-up, with the states the machine entered and
// the signals it emitted, in order.
struct Flow {
    Flow()
        : worker(work_path(firmware_bin), work_path(uploaded_fw)),
          machine(&worker, desired_fw_info().product.type, desired_fw_info().revision),
          trace(&worker, Qt::DirectConnection,
                { QStringLiteral("Progress"), QStringLiteral("Readiness") }),
          emitted(&machine)
    {
        worker.idle_interval_ms = 50;
        worker.connected_interval_ms = 100;
        for (QState *state : { machine.B1, machine.B2, machine.B3, machine.B4, machine.B6,
                               machine.B7, machine.B8, machine.B9, machine.B5 })
            QObject::connect(state, &QState::entered, &machine,
                             [this, state] { states << state->objectName().left(2); });
        // The worker starts only once the machine is in its initial state.
        QObject::connect(
            &machine, &QStateMachine::started, &machine, [this] { worker.start(); },
            Qt::DirectConnection);
        machine.start();
    }

    ~Flow()
    {
        machine.stop();
        worker.request_stop();
        worker.wait(1000);
    }

    bool reaches(const QString &state, int timeout_ms = 20000) const
    {
        return QTest::qWaitFor([&] { return states.contains(state); }, timeout_ms);
    }

    bool in(QState *state) const { return machine.configuration().contains(state); }

    SM_A worker;
    SM_B machine;
    SignalRecorder trace;
    SignalRecorder emitted;
    QStringList states;
};

} // namespace

class tst_UpgradeFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgradable();
    void corruptCurrentRevision();
    void writeFails();
    void clickRacingDeviceExchange();
    void comparisonDroppedAtNewIdentification();

private:
    void configure(const QString &name);

    std::unique_ptr<SimulatorSession> m_simulator;
};

void tst_UpgradeFlow::initTestCase()
{
    init_resources();
    QVERIFY(extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, true));
    m_simulator = std::make_unique<SimulatorSession>();
    QVERIFY(desired_fw_info().valid);
}

void tst_UpgradeFlow::configure(const QString &name)
{
    QCOMPARE(m_simulator->setup_config(name), 0);
}

void tst_UpgradeFlow::upgradable()
{
    configure(QStringLiteral("upgradable"));
    Flow flow;
    QVERIFY(flow.reaches(QStringLiteral("B2")));
    const QString old_revision = flow.machine.device_info.FW_revision;
    QVERIFY(!old_revision.isEmpty());
    QVERIFY(old_revision != desired_fw_info().revision);

    flow.machine.do_download();
    QVERIFY(flow.reaches(QStringLiteral("B6"), 30000));
    QCOMPARE(flow.states, QStringList({ "B1", "B2", "B3", "B1", "B4", "B6" }));
    QCOMPARE(flow.machine.device_info.FW_revision, desired_fw_info().revision);
    const QStringList expected = {
        "UpgradeImpossible", // B1
        "DeviceConnected",   "UpgradePossible",    "DifferingRevision", // B2
        "DoDownload", // B3
        "UpgradeImpossible", // B1
        "DeviceConnected",   "UploadingVerifying", // B4
        "FwMatches", // B6
    };
    QCOMPARE(flow.emitted.names(), expected);

    // The device stays attached and is only polled; the machine stays where it is.
    QVERIFY(flow.trace.wait_for(QStringLiteral("A4"), 3,
                                flow.trace.index_of(QStringLiteral("FwUploadedMatches"))));
    QVERIFY(flow.in(flow.machine.B6));
}

void tst_UpgradeFlow::corruptCurrentRevision()
{
    configure(QStringLiteral("current_revision_corrupt"));
    Flow flow;
    QVERIFY(flow.reaches(QStringLiteral("B7")));
    QCOMPARE(flow.states, QStringList({ "B1", "B4", "B7" }));
    QCOMPARE(flow.emitted.names().mid(flow.emitted.size() - 2),
             QStringList({ "UpgradePossible", "FwDiffers" }));

    // The upgrade is offered again, and writing repairs the image.
    flow.machine.do_download();
    QVERIFY(flow.reaches(QStringLiteral("B6"), 30000));
    QCOMPARE(flow.states, QStringList({ "B1", "B4", "B7", "B3", "B1", "B4", "B6" }));
}

void tst_UpgradeFlow::writeFails()
{
    configure(QStringLiteral("write_fails"));
    Flow flow;
    QVERIFY(flow.reaches(QStringLiteral("B2")));
    flow.machine.do_download();
    // The failure reaches the machine at once, never as a finished write.
    QVERIFY(flow.trace.wait_for(QStringLiteral("FwDownloadFailed"), 1, 0, 30000));
    QVERIFY(!flow.trace.names().contains(QStringLiteral("FwDownloaded")));
    QVERIFY(flow.reaches(QStringLiteral("B5"), 5000));
    // The half-written device stays in its bootloader: it is watched, and the failure stays
    // told; nothing judges the half-written flash as a firmware of its own.
    QVERIFY(flow.trace.wait_for(QStringLiteral("A4"), 3, flow.trace.size()));
    QCOMPARE(flow.states, QStringList({ "B1", "B2", "B3", "B5" }));
    QVERIFY(flow.in(flow.machine.B5));

    // A click writes again.
    flow.machine.do_download();
    QVERIFY(flow.trace.wait_for(QStringLiteral("FwDownloadFailed"), 2, 0, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(flow.states, QStringList({ "B1", "B2", "B3", "B5", "B3", "B5" }),
                              5000);
    QCOMPARE(flow.trace.count(QStringLiteral("FwUploading")), 0);
}

// The user's click is handled just after the worker saw another device: the request was made
// for the device that is gone and must not write the new one.
void tst_UpgradeFlow::clickRacingDeviceExchange()
{
    configure(QStringLiteral("upgradable"));
    Flow flow;
    QVERIFY(flow.reaches(QStringLiteral("B2")));
    const int known = flow.trace.size();

    // Clicks while the machine, still in B2, handles the worker's notice of a new device.
    QObject::connect(&flow.worker, &SM_A::sig_readingInfo, &flow.machine,
                     [&flow] { flow.machine.do_download(); });
    QVERIFY(m_simulator->exchange_device(QStringLiteral("otp_43"), "336032683536"));

    QVERIFY(flow.reaches(QStringLiteral("B8")));
    QVERIFY(flow.trace.wait_for(QStringLiteral("A4"), 4, known));
    QCOMPARE(flow.states, QStringList({ "B1", "B2", "B3", "B1", "B8" }));
    QCOMPARE(flow.trace.count(QStringLiteral("A0"), known), 0);
    QCOMPARE(flow.trace.count(QStringLiteral("FwDownloading")), 0);
    QCOMPARE(flow.worker.current_request(), int(no_request));
    QVERIFY(flow.in(flow.machine.B8));
}

// The machine asks to compare the device it judged just as the worker has announced a new
// one: the comparison must not leave the machine offering an upgrade for the new device.
// Hooks hold both threads so that this order is forced: the machine takes its copy of the
// first device's record, the worker finds the second device and announces it, and only then
// does the machine enter its verifying state and make its request.
void tst_UpgradeFlow::comparisonDroppedAtNewIdentification()
{
    configure(QStringLiteral("current_firmware"));
    QSemaphore record_copied;
    QSemaphore at_new_device;
    QSemaphore request_made;
    std::atomic<int> readings { 0 };
    std::atomic<bool> held { false };
    const SimulatorSession &simulator = *m_simulator;
    Flow flow;
    QObject context;
    // Connected before the machine starts and registers its transitions, so on sig_DevConn
    // these run after the machine's copy of the record and before its transition.
    QObject::connect(&flow.worker, &SM_A::sig_DevConn, &context, [&] {
        if (readings == 1) {
            record_copied.release();
            QVERIFY(at_new_device.tryAcquire(1, 20000));
        }
    });
    QObject::connect(
        &flow.worker, &SM_A::sig_DevConn, &context,
        [&] {
            if (readings == 1) {
                simulator.exchange_device(QStringLiteral("otp_43"), "336032683536");
                record_copied.tryAcquire(1, 20000);
            }
        },
        Qt::DirectConnection);
    QObject::connect(
        &flow.worker, &SM_A::sig_readingInfo, &context, [&] { ++readings; }, Qt::DirectConnection);
    QObject::connect(
        &flow.worker, &SM_A::sig_NoDevConn, &context,
        [&] {
            if (readings == 2 && !held.exchange(true)) {
                at_new_device.release();
                request_made.tryAcquire(1, 20000);
            }
        },
        Qt::DirectConnection);

    QVERIFY(QTest::qWaitFor([&] { return flow.in(flow.machine.B4); }, 20000));
    request_made.release();

    QVERIFY(flow.reaches(QStringLiteral("B8")));
    QVERIFY(flow.trace.wait_for(QStringLiteral("A4"), 2,
                                flow.trace.index_of(QStringLiteral("DevConn"), 2)));
    QVERIFY(flow.in(flow.machine.B8));
    QCOMPARE(flow.states.mid(0, 2), QStringList({ "B1", "B4" }));
    QCOMPARE(flow.states.mid(flow.states.size() - 2), QStringList({ "B1", "B8" }));
    QCOMPARE(flow.trace.count(QStringLiteral("FwUploading")), 0);
}

QTEST_GUILESS_MAIN(tst_UpgradeFlow)
#include "tst_upgradeflow.moc"
