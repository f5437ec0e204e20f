// The device worker's thread against the simulated device, with short poll intervals.

#include "control/sm_a.h"
#include "device/workarea.h"
#include "info/fwinfo.h"
#include "support/files.h"
#include "support/logrecorder.h"
#include "support/signalrecorder.h"
#include "support/simulatorsession.h"
#include "window/resources.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace {

constexpr int idle_ms = 50;
// The worker's reports beside its states and device events; these tests follow the states.
const QStringList reports
    = { QStringLiteral("Progress"), QStringLiteral("Readiness"), QStringLiteral("Session") };
constexpr int connected_ms = 100;

#ifdef VELKORA_INJECTED_RACE
// A race put in on purpose, only in the ThreadSanitizer build's tst_sm_a_injected_race: the
// worker's thread and the main thread both bump a counter without a guard at each scan.
// Nothing orders a queued bump before the worker's next one, so tools/sanitize-tsan.sh
// --injected-race expects a report. Connected after the test's SignalRecorder: bumped before the
// recorder takes the signal, the recorder's own mutex would order the bumps, and rightly so.
void inject_race(SM_A *worker)
{
    auto counter = std::make_shared<int>(0);
    QObject::connect(
        worker, &SM_A::sig_scanning, QCoreApplication::instance(), [counter] { ++*counter; },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &SM_A::sig_scanning, worker, [counter] { ++*counter; }, Qt::DirectConnection);
}
#endif

std::unique_ptr<SM_A> make_worker(int idle = idle_ms, int connected = connected_ms)
{
    auto worker = std::make_unique<SM_A>(work_path(firmware_bin), work_path(uploaded_fw));
    worker->idle_interval_ms = idle;
    worker->connected_interval_ms = connected;
    return worker;
}

// Stops the worker as the application does and tells whether it ended within a second.
bool stopped_within_a_second(SM_A &worker)
{
    worker.request_stop();
    return worker.wait(1000);
}

} // namespace

class tst_SM_A : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstPassWithoutPause();
    void staysIdle_data();
    void staysIdle();
    void identifiesNewDeviceOnce();
    void downloadRequest();
    void requestEndsThePause_data();
    void requestEndsThePause();
    void verifyRequest_data();
    void verifyRequest();
    void otherRequestValueIgnored();
    void failedIdentificationWatchedSilently();
    void requestDroppedWhenDeviceChanges();
    void droppedComparisonIsAnswered();
    void deviceExchangedBeforeWriteIsNotWritten_data();
    void deviceExchangedBeforeWriteIsNotWritten();
    void deviceExchangedBeforeReadBackIsNotRead();
    void stopIsPrompt_data();
    void stopIsPrompt();
    void debugTrace();

private:
    void configure(const QString &name);

    std::unique_ptr<SimulatorSession> m_simulator;
};

void tst_SM_A::initTestCase()
{
    init_resources();
    QVERIFY(extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, true));
    m_simulator = std::make_unique<SimulatorSession>();
    QVERIFY(desired_fw_info().valid);
}

void tst_SM_A::init()
{
    configure(QStringLiteral("upgradable"));
}

void tst_SM_A::configure(const QString &name)
{
    QCOMPARE(m_simulator->setup_config(name), 0);
}

void tst_SM_A::firstPassWithoutPause()
{
    // The flag is process-wide; set it again so this test does not depend on the order.
    first_pass = true;
    configure(QStringLiteral("no_device"));
    const int idle = 300;
    auto worker = make_worker(idle);
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("A2"), 2));
    QVERIFY(stopped_within_a_second(*worker));

    const QStringList pass = { "A0", "A1", "NoDevConn", "A2", "scanning" };
    QCOMPARE(trace.names().mid(0, 10), pass + pass);
    QVERIFY(!first_pass);
    const QVector<SignalRecorder::Entry> e = trace.entries();
    QVERIFY2(e[3].ms - e[2].ms < idle / 2, "the first listing waited");
    QVERIFY2(e[8].ms - e[7].ms >= idle - 10, "a later listing did not wait");
}

void tst_SM_A::staysIdle_data()
{
    QTest::addColumn<QString>("config");
    QTest::newRow("no device") << "no_device";
    QTest::newRow("two devices") << "two_devices";
    QTest::newRow("eight lines") << "eight_lines";
}

void tst_SM_A::staysIdle()
{
    QFETCH(QString, config);
    configure(config);
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
#ifdef VELKORA_INJECTED_RACE
    inject_race(worker.get());
#endif
    worker->start();
#ifdef VELKORA_INJECTED_RACE
    // The main thread takes its queued bumps without touching the recorder, whose lock would
    // order them before the worker's next bump.
    QTest::qWait(500);
#endif
    QVERIFY(trace.wait_for(QStringLiteral("NoDevConn"), 4));
    QVERIFY(stopped_within_a_second(*worker));

    const QStringList names = trace.names();
    QCOMPARE(names.count(QStringLiteral("readingInfo")), 0);
    QCOMPARE(names.count(QStringLiteral("DevConn")), 0);
    QCOMPARE(names.count(QStringLiteral("A4")), 0);
    const QStringList pass = { "A0", "A1", "NoDevConn", "A2", "scanning" };
    QCOMPARE(names.mid(0, 15), pass + pass + pass);
}

void tst_SM_A::identifiesNewDeviceOnce()
{
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("DevConn")));
    const int known = trace.index_of(QStringLiteral("DevConn"));
    QVERIFY(trace.wait_for(QStringLiteral("A4"), 4, known));
    QVERIFY(stopped_within_a_second(*worker));

    const QStringList names = trace.names();
    QCOMPARE(names.mid(known - 4, 6),
             QStringList({ "A2", "scanning", "readingInfo", "NoDevConn", "DevConn", "A4" }));
    QCOMPARE(names.mid(known + 2, 6),
             QStringList({ "A2", "scanning", "A4", "A2", "scanning", "A4" }));
    QCOMPARE(names.count(QStringLiteral("readingInfo")), 1);
    QCOMPARE(names.count(QStringLiteral("DevConn")), 1);
    QCOMPARE(trace.count(QStringLiteral("NoDevConn"), known), 0);
    // Polled at the connected interval.
    const QVector<SignalRecorder::Entry> e = trace.entries();
    QVERIFY(e[known + 4].ms - e[known + 1].ms >= connected_ms - 10);

    const DeviceSnapshot device = worker->published_device();
    QVERIFY(device.info.valid);
    QCOMPARE(device.info.device_type, desired_fw_info().product.type);
    QVERIFY(!device.info.FW_revision.isEmpty());
    QVERIFY(device.info.FW_revision != desired_fw_info().revision);
    QVERIFY(device.identification > 0);
}

void tst_SM_A::downloadRequest()
{
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("DevConn")));
    const quint64 first = worker->published_device().identification;
    const int requested = trace.size();
    worker->set_request(download_request);

    QVERIFY(trace.wait_for(QStringLiteral("FwDownloaded"), 1, requested, 20000));
    QCOMPARE(worker->current_request(), int(no_request));
    const int written = trace.index_of(QStringLiteral("FwDownloaded"), 1, requested);
    // The device leaves DFU mode and comes back to be identified anew.
    QVERIFY(trace.wait_for(QStringLiteral("DevConn"), 1, written, 20000));
    QVERIFY(stopped_within_a_second(*worker));

    const QStringList names = trace.names();
    const int a5 = names.indexOf(QStringLiteral("A5"));
    QVERIFY(a5 >= requested);
    QCOMPARE(names.mid(a5 - 1, 5),
             QStringList({ "A4", "A5", "FwDownloading", "FwDownloaded", "A0" }));
    QCOMPARE(trace.count(QStringLiteral("readingInfo"), written), 1);
    const DeviceSnapshot device = worker->published_device();
    QCOMPARE(device.info.FW_revision, desired_fw_info().revision);
    QVERIFY(device.identification > first);
}

// A request is taken at once, not when the connected pause would have ended.
void tst_SM_A::requestEndsThePause_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("request");
    QTest::addColumn<QString>("state");
    // Each on a device where it is offered: the write where the revision differs.
    QTest::newRow("the click's write") << "upgradable" << int(download_request) << "A5";
    QTest::newRow("the comparison") << "current_firmware" << int(verify_request) << "A6";
}

void tst_SM_A::requestEndsThePause()
{
    QFETCH(QString, config);
    QFETCH(int, request);
    QFETCH(QString, state);
    configure(config);
    auto worker = make_worker(idle_ms, 5000);
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("A4")));
    // An ignored value leaves the pause alone.
    const int ignored = trace.size();
    worker->set_request(7);
    QTest::qWait(500);
    QCOMPARE(trace.names(ignored), QStringList());

    QElapsedTimer clock;
    clock.start();
    const int requested = trace.size();
    worker->set_request(request, worker->published_device().identification);
    QVERIFY(trace.wait_for(state, 1, requested, 10000));
    // Well before the 5 s pause would have ended.
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(stopped_within_a_second(*worker));
}

void tst_SM_A::verifyRequest_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("result");
    QTest::newRow("embedded image") << "current_firmware"
                                    << "FwUploadedMatches";
    QTest::newRow("corrupt image") << "current_revision_corrupt"
                                   << "FwUploadedDiffers";
    QTest::newRow("older image") << "upgradable"
                                 << "FwUploadedDiffers";
}

void tst_SM_A::verifyRequest()
{
    QFETCH(QString, config);
    QFETCH(QString, result);
    configure(config);
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("DevConn")));
    const int requested = trace.size();
    worker->set_request(verify_request);
    QVERIFY(trace.wait_for(QStringLiteral("A6"), 1, requested));
    const int a6 = trace.index_of(QStringLiteral("A6"), 1, requested);
    QVERIFY(trace.wait_for(QStringLiteral("A4"), 2, a6));
    QVERIFY(stopped_within_a_second(*worker));

    QCOMPARE(worker->current_request(), int(no_request));
    QCOMPARE(trace.names(a6).mid(0, 4), QStringList({ "A6", "FwUploading", result, "A2" }));
    QCOMPARE(trace.count(QStringLiteral("FwUploadedMatches"))
                 + trace.count(QStringLiteral("FwUploadedDiffers")),
             1);
    // The same device goes on being polled, not identified again.
    QCOMPARE(trace.count(QStringLiteral("readingInfo"), a6), 0);
    QCOMPARE(trace.count(QStringLiteral("A0"), a6), 0);
}

void tst_SM_A::otherRequestValueIgnored()
{
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("DevConn")));
    const int requested = trace.size();
    worker->set_request(7);
    QVERIFY(trace.wait_for(QStringLiteral("A4"), 3, requested));
    QVERIFY(stopped_within_a_second(*worker));
    QCOMPARE(worker->current_request(), 7);
    QCOMPARE(trace.count(QStringLiteral("A5")) + trace.count(QStringLiteral("A6")), 0);
}

void tst_SM_A::failedIdentificationWatchedSilently()
{
    configure(QStringLiteral("otp_read_fails"));
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("A7")));
    const int failed = trace.index_of(QStringLiteral("readingInfo"));
    QCOMPARE(trace.names(failed).mid(0, 5),
             QStringList({ "readingInfo", "NoDevConn", "DeviceError", "A7", "scanning" }));
    QCOMPARE(trace.texts(QStringLiteral("DeviceError")).size(), 1);
    QVERIFY2(trace.texts(QStringLiteral("DeviceError"))
                 .first()
                 .contains(QStringLiteral("dfu-util 0.11")),
             qPrintable(trace.texts(QStringLiteral("DeviceError")).first()));

    // Several polls pass without a signal.
    const int watched = trace.size();
    QTest::qWait(5 * connected_ms);
    QCOMPARE(trace.names(watched), QStringList());

    configure(QStringLiteral("no_device"));
    QVERIFY(trace.wait_for(QStringLiteral("A0"), 1, watched));
    QVERIFY(stopped_within_a_second(*worker));
    QCOMPARE(trace.names(watched).first(), QStringLiteral("A0"));
}

// A request only acts on the device it was made for.
void tst_SM_A::requestDroppedWhenDeviceChanges()
{
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("DevConn")));
    const quint64 first = worker->published_device().identification;

    // Unplugged: a request still made for the device that is gone is dropped at A0.
    const int known = trace.size();
    configure(QStringLiteral("no_device"));
    QVERIFY(trace.wait_for(QStringLiteral("A0"), 1, known));
    worker->set_request(download_request, first);
    const int unplugged = trace.size();
    QVERIFY(trace.wait_for(QStringLiteral("A0"), 2, unplugged));
    QCOMPARE(worker->current_request(), int(no_request));

    // A request made for the first device after the worker has moved on to another one
    // (exchanged between two polls, without passing A0) is not taken either.
    configure(QStringLiteral("upgradable"));
    QVERIFY(trace.wait_for(QStringLiteral("DevConn"), 2));
    const quint64 second = worker->published_device().identification;
    QVERIFY(second > first);
    QVERIFY(m_simulator->exchange_device(QStringLiteral("otp_43"), "336032683536"));
    QVERIFY(trace.wait_for(QStringLiteral("DevConn"), 3));
    const int second_known = trace.index_of(QStringLiteral("DevConn"), 2);
    const int third_known = trace.index_of(QStringLiteral("DevConn"), 3);
    QCOMPARE(trace.names(second_known).mid(0, third_known - second_known).count("A0"), 0);
    const DeviceSnapshot other = worker->published_device();
    QCOMPARE(other.info.device_type, quint8(43));
    QVERIFY(other.identification > second);
    const int exchanged = trace.size();
    worker->set_request(download_request, second);
    QVERIFY(trace.wait_for(QStringLiteral("A4"), 3, exchanged));
    QCOMPARE(worker->current_request(), int(no_request));
    QCOMPARE(trace.count(QStringLiteral("A5")), 0);

    // A request for the current device is taken.
    worker->set_request(verify_request, other.identification);
    QVERIFY(trace.wait_for(QStringLiteral("A6"), 1, exchanged));
    QVERIFY(stopped_within_a_second(*worker));
}

// The machine waits in its verifying state for the comparison it asked for; a comparison the
// worker can no longer make for that device is answered as not made (never as a difference),
// and the scan starts over so that the current device is judged.
void tst_SM_A::droppedComparisonIsAnswered()
{
    auto worker = make_worker();
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("DevConn")));
    const quint64 first = worker->published_device().identification;
    QVERIFY(m_simulator->exchange_device(QStringLiteral("otp_43"), "336032683536"));
    QVERIFY(trace.wait_for(QStringLiteral("DevConn"), 2));

    const int exchanged = trace.size();
    worker->set_request(verify_request, first);
    QVERIFY(trace.wait_for(QStringLiteral("FwUploadFailed"), 1, exchanged));
    QVERIFY(trace.wait_for(QStringLiteral("DevConn"), 1, exchanged));
    const QStringList after = trace.names(exchanged);
    QCOMPARE(after.count(QStringLiteral("FwUploading")), 0);
    QCOMPARE(after.count(QStringLiteral("FwUploadedDiffers")), 0);
    QVERIFY(after.indexOf(QStringLiteral("FwUploadFailed")) < after.indexOf(QStringLiteral("A0")));
    QVERIFY(after.indexOf(QStringLiteral("A0")) < after.indexOf(QStringLiteral("DevConn")));
    QCOMPARE(worker->current_request(), int(no_request));
    QVERIFY(stopped_within_a_second(*worker));
}

// dfu-util writes whichever device is attached; one exchanged during the pause before the
// write must not receive the firmware, also when it carries the same serial number.
void tst_SM_A::deviceExchangedBeforeWriteIsNotWritten_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::newRow("another serial number") << QByteArray("336032683536");
    QTest::newRow("same serial number, another product") << QByteArray("3276375E3231");
}

void tst_SM_A::deviceExchangedBeforeWriteIsNotWritten()
{
    QFETCH(QByteArray, serial);
    auto worker = make_worker(idle_ms, 1500);
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("A4")));
    const QString writes = QDir(m_simulator->state_path()).filePath(QStringLiteral("writes"));
    const auto written = [&writes] { return read_file(writes).count('\n'); };
    const int writes_before = written();
    const int known = trace.size();
    LogRecorder log;
    // Exchanged during the pause, before the request that ends it.
    const quint64 judged = worker->published_device().identification;
    QVERIFY(m_simulator->exchange_device(QStringLiteral("otp_43"), serial));
    worker->set_request(download_request, judged);
    // Nothing written is announced as a failure, never as written.
    QVERIFY(trace.wait_for(QStringLiteral("FwDownloadFailed"), 1, known, 10000));
    QVERIFY(!trace.names(known).contains(QStringLiteral("FwDownloaded")));
    QVERIFY(log.contains(QStringLiteral("info: Device changed before the write; nothing written")));
    QCOMPARE(written(), writes_before);
    QVERIFY(stopped_within_a_second(*worker));
}

// A device exchanged during the pause before the comparison is neither read nor judged: the
// comparison is answered as not made and the new device is identified from scratch.
void tst_SM_A::deviceExchangedBeforeReadBackIsNotRead()
{
    configure(QStringLiteral("current_firmware"));
    auto worker = make_worker(idle_ms, 1500);
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(QStringLiteral("A4")));
    const int known = trace.size();
    LogRecorder log;
    // Exchanged during the pause, before the request that ends it.
    const quint64 judged = worker->published_device().identification;
    QVERIFY(m_simulator->exchange_device(QStringLiteral("otp_43"), "336032683536"));
    worker->set_request(verify_request, judged);
    QVERIFY(trace.wait_for(QStringLiteral("DevConn"), 1, known, 10000));
    QVERIFY(stopped_within_a_second(*worker));

    QVERIFY(
        log.contains(QStringLiteral("info: Device changed before the read-back; nothing read")));
    QCOMPARE(log.texts(QtInfoMsg).filter(payload_file_name(uploaded_fw)).size(), 0);
    const QStringList after = trace.names(known);
    QCOMPARE(after.mid(0, 4), QStringList({ "A6", "FwUploading", "FwUploadFailed", "A0" }));
    QCOMPARE(after.count(QStringLiteral("FwUploadedMatches")), 0);
    QCOMPARE(worker->published_device().info.device_type, quint8(43));
}

void tst_SM_A::stopIsPrompt_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("reached");
    QTest::addColumn<int>("idle");
    // Long pauses, so that only a stop that wakes them ends the thread in time.
    QTest::newRow("idle pause") << "no_device"
                                << "NoDevConn" << 5000;
    QTest::newRow("device known") << "upgradable"
                                  << "A4" << idle_ms;
    QTest::newRow("error state") << "otp_read_fails"
                                 << "A7" << idle_ms;
    QTest::newRow("hung listing") << "hang"
                                  << "scanning" << idle_ms;
}

void tst_SM_A::stopIsPrompt()
{
    QFETCH(QString, config);
    QFETCH(QString, reached);
    QFETCH(int, idle);
    configure(config);
    auto worker = make_worker(idle, 5000);
    SignalRecorder trace(worker.get(), Qt::DirectConnection, reports);
    worker->start();
    QVERIFY(trace.wait_for(reached));
    QTest::qWait(200);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(stopped_within_a_second(*worker));
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(worker->isFinished());
}

void tst_SM_A::debugTrace()
{
    LogRecorder log;
    {
        auto worker = make_worker();
        worker->add_debug_connections();
        // The remembered polling flag is process-wide: start from a traced non-polling signal.
        emit worker->sig_FwUploading();
        log.clear();
        emit worker->sig_NoDevConn();
        emit worker->sig_scanning();
        emit worker->sig_NoDevConn();
        emit worker->sig_scanning();
        emit worker->sig_A2_entered();
        emit worker->sig_readingInfo();
        emit worker->sig_NoDevConn();
        emit worker->sig_DeviceError(QStringLiteral("not traced"));
        emit worker->sig_DevConn();
        emit worker->sig_scanning();
        emit worker->sig_scanning();
        emit worker->sig_FwDownloading();
        emit worker->sig_FwDownloaded();
        emit worker->sig_FwUploadedDiffers();
        emit worker->sig_FwUploadedMatches();
    }
    const QStringList expected = {
        "debug: \"SM_A: /sig_NoDevConn\"",         "debug: \"SM_A: /sig_readingInfo\"",
        "debug: \"SM_A: /sig_NoDevConn\"",         "debug: \"SM_A: /sig_DevConn\"",
        "debug: \"SM_A: /sig_scanning\"",          "debug: \"SM_A: /sig_FwDownloading\"",
        "debug: \"SM_A: /sig_FwDownloaded\"",      "debug: \"SM_A: /sig_FwUploadedDiffers\"",
        "debug: \"SM_A: /sig_FwUploadedMatches\"", "debug: SM_A: Waiting in dtor",
    };
    QCOMPARE(log.lines(), expected);

    log.clear();
    auto worker = make_worker();
    worker->add_debug_connections();
    QCOMPARE(log.lines(),
             QStringList({ "debug: SM_A created",
                           "info: SM_A: Adding connections to show debug output (state "
                           "transitions)" }));
}

QTEST_GUILESS_MAIN(tst_SM_A)
#include "tst_sm_a.moc"
