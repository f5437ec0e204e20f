// The assembled program in simulator mode, headless, with a scripted user: what the window shows
// at each step of a run with the prepared configurations, the log lines, and how it ends.

#include "device/simulator.h"
#include "device/workarea.h"
#include "info/fwinfo.h"
#include "info/productcatalogue.h"
#include "support/apprun.h"
#include "support/files.h"
#include "support/shardedmain.h"
#include "support/simulatorsession.h"
#include "window/resources.h"

#include <QtTest>

namespace {

const QString no_device_status
    = QStringLiteral("The USB cable must have a 'Micro B' plug and a 'Type A' plug.");
const QString done_format = QStringLiteral("Done. Disconnect USB cable.");
const QString restarting_status
    = QStringLiteral("The firmware is written. The device restarts with it; keep it connected.");
// Nothing was written before the check.
const QString differs_status = QStringLiteral(
    "This %1's firmware block names %2 but its flash differs: the firmware is incomplete or "
    "damaged. Press the button (now 'FW differs') to write the firmware.");

} // namespace

class tst_EndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgradable();
    void currentRevisionCorrupt();
    void nextUnitAfterDone();
    void neverOffered_data();
    void neverOffered();
    void hangThenQThenClose();
    void logWindowLines();
    void versionCheckThatHangs();

private:
    QString m_newRevision;
    QString m_oldRevision;
    QString m_productName;
};

void tst_EndToEnd::initTestCase()
{
    init_resources();
    QVERIFY2(QFile::exists(AppRun::driverPath()), qPrintable(AppRun::driverPath()));
    QVERIFY(QFile::exists(simulator::simulator_script_path()));
    QVERIFY(extract_payload({ firmware_bin }, true));
    m_newRevision = desired_fw_info().revision;
    m_oldRevision = read_fw_info(SimulatorSession::image_path(QStringLiteral("fw_older"))).revision;
    m_productName = short_name_of(desired_fw_info().product.type);
    QVERIFY(!m_newRevision.isEmpty());
    QVERIFY(!m_oldRevision.isEmpty());
    QVERIFY(m_oldRevision != m_newRevision);
    QVERIFY(!m_productName.isEmpty());
}

void tst_EndToEnd::upgradable()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    QVERIFY(run.start(QStringLiteral("-s"),
                      { "enabled", "click", "format=" + done_format, "go", "close" }));
    // A write takes several seconds in the simulator without fast progress.
    VERIFY_RUN(run.waitForStep("format=" + done_format, 120000), run, QString());
    QCOMPARE(run.workAreas().size(), 1);

    const QString connected = QStringLiteral("Connected to a %1.").arg(m_productName);
    const QString with_revision
        = QStringLiteral("Connected to a %1 with firmware version %2").arg(m_productName);
    // In the order the reactions run: the session's state reaches the window (status, format,
    // bar) before the machine's reactions to the worker's signal (button, state); the click's
    // own step line comes after the state it led to.
    const QStringList expected = {
        "status " + no_device_status,
        "button disabled",
        "bar hidden",
        "state B1",
        "status " + with_revision.arg(m_oldRevision),
        "worker DevConn",
        "button enabled",
        "state B2",
        "state B3",
        "step click",
        "format Upgrading firmware",
        "bar shown",
        "worker FwDownloading",
        // Written whole: the device leaves DFU mode and comes back with the new firmware; the
        // bar stays and says so.
        "status " + restarting_status,
        "format Restarting the device",
        "worker FwDownloaded",
        "button disabled",
        "state B1",
        "worker readingInfo",
        "status " + connected,
        "format Uploading & verifying",
        "worker DevConn",
        "state B4",
        "worker FwUploading",
        "status " + with_revision.arg(m_newRevision),
        "format " + done_format,
        "worker FwUploadedMatches",
        "state B6",
    };
    const QString missing = run.missingInOrder(expected);
    VERIFY_RUN(missing.isEmpty(), run, missing);
    // Shown full with the final text, and nothing more to install.
    QCOMPARE(run.last(QStringLiteral("status")), with_revision.arg(m_newRevision));
    QCOMPARE(run.last(QStringLiteral("button")), QStringLiteral("disabled"));
    QCOMPARE(run.last(QStringLiteral("bar")), QStringLiteral("shown"));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloading")), 1);
    // One continuous story: the bar never left from the click to "Done".
    QCOMPARE(run.indexOf(QStringLiteral("bar"), QStringLiteral("hidden"),
                         run.indexOf(QStringLiteral("step"), QStringLiteral("click"))),
             -1);
    // It followed the tool's own progress and was full when the write ended.
    const int written = run.indexOf(QStringLiteral("worker"), QStringLiteral("FwDownloaded"));
    int full = -1;
    for (int i = run.indexOf(QStringLiteral("step"), QStringLiteral("click")); i < written;) {
        i = run.indexOf(QStringLiteral("value"), QString(), i + 1);
        if (i < 0 || i > written)
            break;
        if (run.transcript().at(i).value == QLatin1String("100"))
            full = i;
    }
    VERIFY_RUN(full > 0, run, QStringLiteral("the bar was not full when the write ended"));

    run.go();
    VERIFY_CLEAN_END(run, 60000);

    // Closing the window: the event loop's result, the pause, the worker's last word.
    const QStringList lines = run.errorLines();
    const int returned = lines.indexOf(QStringLiteral("app.exec() returns:  0"));
    const int waiting = lines.indexOf(QStringLiteral("Waiting 2 s before deleting objects"));
    const int destroyed = lines.indexOf(QStringLiteral("SM_A: Waiting in dtor"));
    VERIFY_RUN(returned >= 0 && returned < waiting && waiting < destroyed, run, QString());
    QVERIFY(lines.contains(QStringLiteral("Will use simulator (i.e. option 'use_simulator).")));
    QCOMPARE(lines.count(QStringLiteral("Starting sm_A")), 1);
    QCOMPARE(lines.count(QStringLiteral("Device connected with:")), 2);
    QCOMPARE(lines.count(QStringLiteral("Uploaded FW matches")), 1);
    QVERIFY2(run.endedAfterMs() < 10000, qPrintable(QString::number(run.endedAfterMs())));
}

void tst_EndToEnd::currentRevisionCorrupt()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("current_revision_corrupt")), 0);
    QVERIFY(run.start(QStringLiteral("-s"), { "format=FW differs", "enabled", "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("enabled")), run, QString());

    const QString with_revision = QStringLiteral("Connected to a %1 with firmware version %2")
                                      .arg(m_productName, m_newRevision);
    const QStringList expected = {
        "status " + no_device_status,
        "status Connected to a " + m_productName + ".",
        "format Uploading & verifying",
        "bar shown",
        "worker DevConn",
        "state B4",
        "status " + differs_status.arg(m_productName, m_newRevision),
        "button enabled",
        "format FW differs",
        "worker FwUploadedDiffers",
        "state B7",
    };
    const QString missing = run.missingInOrder(expected);
    VERIFY_RUN(missing.isEmpty(), run, missing);
    QVERIFY(!run.values(QStringLiteral("worker")).contains(QStringLiteral("FwDownloading")));
    QCOMPARE(run.values(QStringLiteral("button")).count(QStringLiteral("enabled")), 1);

    run.go();
    VERIFY_CLEAN_END(run, 60000);
    // The outcome stays visible, with what to do next.
    // A failure names the run's log after what to do.
    QVERIFY(run.last(QStringLiteral("status"))
                .startsWith(differs_status.arg(m_productName, m_newRevision)));
    QVERIFY(run.last(QStringLiteral("status")).contains(QLatin1String("Details for support")));
    QCOMPARE(run.last(QStringLiteral("button")), QStringLiteral("enabled"));
    QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("FW differs"));
    QCOMPARE(run.last(QStringLiteral("bar")), QStringLiteral("shown"));
    QVERIFY(run.errorLines().contains(QStringLiteral("Uploaded FW does not match")));
}

// After "Done" and an unplug, the next unit at the port, with the same serial number and an old
// firmware, is a new unit: offered the upgrade, and told nothing of a check after writing.
void tst_EndToEnd::nextUnitAfterDone()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    QVERIFY(
        run.start(QStringLiteral("-s"),
                  { "enabled", "click", "format=" + done_format, "go", "enabled", "go", "close" }));
    VERIFY_RUN(run.waitForStep("format=" + done_format, 120000), run, QString());
    const QString devices = run.simState() + QStringLiteral("/devices");
    QVERIFY(write_file(devices, "0\n"));
    VERIFY_RUN(run.waitForLine(QStringLiteral("status"), QStringLiteral("Last device: Done.")), run,
               QString());
    const int unplugged = run.transcript().size();
    QVERIFY(QFile::remove(run.simState() + QStringLiteral("/flash.bin")));
    QVERIFY(QFile::copy(SimulatorSession::image_path(QStringLiteral("fw_older")),
                        run.simState() + QStringLiteral("/flash.bin")));
    QVERIFY(write_file(devices, "1\n"));
    run.go();
    VERIFY_RUN(run.waitForStep(QStringLiteral("enabled"), 60000), run, QString());
    const QString offered = QStringLiteral("Connected to a %1 with firmware version %2")
                                .arg(m_productName, m_oldRevision);
    VERIFY_RUN(run.last(QStringLiteral("status")) == offered, run,
               run.last(QStringLiteral("status")));
    for (int i = unplugged; i < run.transcript().size(); ++i)
        VERIFY_RUN(!run.transcript().at(i).value.contains(QLatin1String("after writing"))
                       && run.transcript().at(i).value != QLatin1String("FwUploading"),
                   run, run.transcript().at(i).text());
    run.go();
    VERIFY_CLEAN_END(run, 60000);
}

void tst_EndToEnd::neverOffered_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("state"); // where the machine stays; empty: B1
    QTest::addColumn<QString>("status"); // the status line it shows there
    QTest::addColumn<int>("identifications");

    // Neither can be upgraded here: the status line says why and what to do.
    const QString blank = QStringLiteral(
        "This device has a blank or unknown product identity; nothing can be written to it. "
        "Contact support and give them its serial number: 3276375E3231.");
    const QString other = QStringLiteral("This is a %1. This tool upgrades the %2 only. "
                                         "Disconnect it; nothing was written.")
                              .arg(long_name_of(43), long_name_of(132));
    const QString several
        = QStringLiteral("2 devices are connected in their bootloader. Connect only one.");
    // clang-format off
    QTest::newRow("blank_otp")     << "blank_otp"     << "B9" << blank            << 1;
    QTest::newRow("other_product") << "other_product" << "B8" << other            << 1;
    QTest::newRow("two_devices")   << "two_devices"   << ""   << several          << 0;
    // clang-format on
}

void tst_EndToEnd::neverOffered()
{
    QFETCH(QString, config);
    QFETCH(QString, state);
    QFETCH(QString, status);
    QFETCH(int, identifications);

    AppRun run;
    QCOMPARE(run.setupSimulator(config), 0);
    QVERIFY(run.start(QStringLiteral("-s"), { "go", "close" }));
    VERIFY_RUN(run.waitForLine(QStringLiteral("state"), QStringLiteral("B1")), run, QString());
    if (!state.isEmpty())
        VERIFY_RUN(run.waitForLine(QStringLiteral("state"), state), run, QString());
    // Several polls of the worker (every 0.5 s without a device, 1 s with one) pass unchanged.
    VERIFY_RUN(run.waitForPolls(3), run, QString());
    run.go();
    VERIFY_CLEAN_END(run, 60000);

    VERIFY_RUN(!run.values(QStringLiteral("button")).contains(QStringLiteral("enabled")), run,
               QString());
    VERIFY_RUN(run.values(QStringLiteral("status")).contains(status), run, QString());
    QCOMPARE(run.last(QStringLiteral("status")), status);
    QCOMPARE(run.last(QStringLiteral("bar")), QStringLiteral("hidden"));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("readingInfo")),
             identifications);
    QVERIFY(!run.values(QStringLiteral("worker")).contains(QStringLiteral("FwDownloading")));
    const QStringList states = run.values(QStringLiteral("state"));
    QCOMPARE(states.constLast(), state.isEmpty() ? QStringLiteral("B1") : state);
}

void tst_EndToEnd::hangThenQThenClose()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("hang")), 0);
    QVERIFY(run.start(QStringLiteral("-s"), { "go", "key=q", "go", "close" }));
    // The worker's first listing never ends: the hung tool is among the program's processes.
    // (Start-up runs a tool of its own, the execution test, before the event loop.)
    VERIFY_RUN(run.waitForLine(QStringLiteral("state"), QStringLiteral("B1")), run, QString());
    VERIFY_RUN(run.waitForToolProcess(60000), run, QString());
    QCOMPARE(run.workAreas().size(), 1);

    run.go();
    VERIFY_RUN(run.waitForLog(QStringLiteral("Trying to stop sm_A"), 30000), run, QString());
    // Q stops the worker, and with it the hung tool; the window stays open.
    VERIFY_RUN(run.waitForNoToolProcess(5000), run, QString());
    QVERIFY(run.running());
    // The window no longer pretends to watch the device.
    VERIFY_RUN(run.waitForLine(QStringLiteral("status"), QStringLiteral("Stopped:"), 5000), run,
               QString());
    const QString status = run.last(QStringLiteral("status"));
    QCOMPARE(status,
             QStringLiteral("Stopped: the device is no longer watched. Close the window to end "
                            "the program."));

    run.go();
    VERIFY_CLEAN_END(run, 30000);
    QVERIFY2(run.endedAfterMs() < 10000, qPrintable(QString::number(run.endedAfterMs())));
    QCOMPARE(run.last(QStringLiteral("status")), status);

    const QStringList lines = run.errorLines();
    const int reset = lines.indexOf(QStringLiteral("Msg-handler reset"));
    const int stopping = lines.indexOf(QStringLiteral("Trying to stop sm_A"));
    const int returned = lines.indexOf(QStringLiteral("app.exec() returns:  0"));
    VERIFY_RUN(reset >= 0 && reset < stopping && stopping < returned, run, QString());
}

// With "use-log-window" every line, the worker thread's too, reaches the error stream in the
// log window's format.
void tst_EndToEnd::logWindowLines()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    QVERIFY(run.start(QStringLiteral("-l -s"), { "enabled", "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("enabled")), run, QString());
    run.go();
    VERIFY_CLEAN_END(run, 60000);

    const QString suffix = QStringLiteral(" ((null):0, (null))");
    const QStringList lines = run.errorLines();
    const auto index = [&lines](const QString &start) {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith(start))
                return i;
        }
        return -1;
    };
    VERIFY_RUN(lines.contains("Info: Starting sm_A" + suffix), run, QString());
    QVERIFY(lines.contains("Info: Will use simulator (i.e. option 'use_simulator)." + suffix));
    QVERIFY(lines.contains("Info: app.exec() returns:  0" + suffix));
    QVERIFY(lines.contains("Info: Waiting 2 s before deleting objects" + suffix));
    QVERIFY(lines.contains("Debug: SM_A: Waiting in dtor" + suffix));
    // Lines of the worker thread: the identification's tool runs and the worker's trace, in the
    // order they were logged.
    const int otp = index(QStringLiteral("Info: Start  \"") + simulator::simulator_script_path()
                          + QStringLiteral("\" (\"--dfu-util-command\", \"upload_OTP\""));
    const int info = index(QStringLiteral("Info: Start  \"") + simulator::simulator_script_path()
                           + QStringLiteral("\" (\"--dfu-util-command\", \"upload_FW\""));
    const int devconn = lines.indexOf("Debug: \"SM_A: /sig_DevConn\"" + suffix);
    const int started = lines.indexOf("Info: Starting sm_A" + suffix);
    VERIFY_RUN(started < otp && otp < info && info < devconn, run, QString());
    QVERIFY(lines.at(otp).endsWith(suffix));
    // Every line of a tool run and of the worker's trace has the log window's format.
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("Start ")) || line.startsWith(QLatin1String("\"SM_A: ")))
            QFAIL(qPrintable(QStringLiteral("not through the log window: ") + line));
        if (line.startsWith(QLatin1String("Info: Start ")))
            QVERIFY2(line.endsWith(suffix), qPrintable(line));
    }
}

// A device tool whose version check never answers holds start-up back only a few seconds; the
// window then says that the tool does not answer. The run's log is kept, every line timed.
void tst_EndToEnd::versionCheckThatHangs()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("hang_version")), 0);
    QVERIFY(run.start(QStringLiteral("-s"), { "status=The device tool does not answer", "close" }));
    VERIFY_CLEAN_END(run, 60000);
    const QList<TranscriptEntry> entries = run.transcript();
    qint64 shown = -1;
    for (const TranscriptEntry &entry : entries) {
        if (entry.kind == QLatin1String("status")
            && entry.value.startsWith(QLatin1String("The device tool does not answer"))) {
            shown = entry.ms;
            break;
        }
    }
    VERIFY_RUN(shown >= 0 && shown < 15000, run, QString::number(shown));
    VERIFY_RUN(
        run.errorLines().contains(QStringLiteral("The execution test did not end within 5000 ms")),
        run, QString());

    QDir logs(run.filePath(QStringLiteral("data/velkora-appdriver/logs")));
    const QStringList files = logs.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile log(logs.filePath(files.first()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains(QLatin1String(" Info: The execution test did not end within 5000 ms\n")));
    QVERIFY(text.contains(QLatin1String(" Info: app.exec() returns:  0\n")));
}

VELKORA_SHARDED_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
