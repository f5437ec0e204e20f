// The assembled program in real mode: its work-area copy of Debian's dfu-util, started with the
// emulated STM32F4 bootloader (tests/usbemu) on LD_LIBRARY_PATH, upgrades a device carrying an
// older firmware, and the faults of a real device end where they should, with nothing lost.
// The version matrix runs part of it again with older dfu-util releases embedded.

#include "device/workarea.h"
#include "info/fwinfo.h"
#include "info/productcatalogue.h"
#include "support/apprun.h"
#include "support/dfuutil.h"
#include "support/files.h"
#include "support/shardedmain.h"
#include "support/simulatorsession.h"
#include "window/resources.h"

#include <QtTest>

#include <csignal>

namespace {

const QString no_device_status
    = QStringLiteral("The USB cable must have a 'Micro B' plug and a 'Type A' plug.");
const QString done_format = QStringLiteral("Done. Disconnect USB cable.");
const QString format_step = QStringLiteral("format=");

// The first of texts that does not follow the one before it in the log; empty when all do.
QString outOfOrder(const QString &log, const QStringList &texts)
{
    int from = 0;
    for (const QString &text : texts) {
        from = log.indexOf(text, from);
        if (from < 0)
            return text;
    }
    return QString();
}

} // namespace

class tst_RealMode : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeUpgrade();
    void writeFailsHalfWay();
    void deviceVanishesDuringWrite();
    void readBackFails();
    void notBack();
    void otpReadFails();
    void writeOutlivesTheWindow_data();
    void writeOutlivesTheWindow();
    void readinessHints_data();
    void readinessHints();

private:
    // An emulated product-132 device with the older firmware, and the program started on it.
    bool prepare(AppRun &run);
    bool start(AppRun &run, const QStringList &steps);
    // Whether the emulated flash begins with the embedded image.
    bool flashHoldsImage(AppRun &run);
    QString withRevision(const QString &revision) const
    {
        return QStringLiteral("Connected to a %1 with firmware version %2")
            .arg(m_productName, revision);
    }

    QByteArray m_image;
    QString m_newRevision;
    QString m_oldRevision;
    QString m_productName;
};

void tst_RealMode::initTestCase()
{
    init_resources();
    QVERIFY2(dfu_util_under_test().problem.isEmpty(), qPrintable(dfu_util_under_test().problem));
    QVERIFY2(QFile::exists(AppRun::driverPath()), qPrintable(AppRun::driverPath()));
    QVERIFY2(QFile::exists(AppRun::emulatorLibraryDir() + QStringLiteral("/libusb-1.0.so.0")),
             "the emulated bootloader is not built");
    QVERIFY(QFile::exists(AppRun::emulatorCtlPath()));
    QVERIFY(QFile::exists(SimulatorSession::image_path(QStringLiteral("otp_132"))));
    QVERIFY(extract_payload({ firmware_bin }, true));
    m_image = read_file(work_path(firmware_bin));
    QVERIFY(!m_image.isEmpty());
    m_newRevision = desired_fw_info().revision;
    m_oldRevision = read_fw_info(SimulatorSession::image_path(QStringLiteral("fw_older"))).revision;
    m_productName = short_name_of(desired_fw_info().product.type);
    QVERIFY(!m_oldRevision.isEmpty() && m_oldRevision != m_newRevision);
}

bool tst_RealMode::prepare(AppRun &run)
{
    return run.isValid() && run.ctl({ QStringLiteral("init"), QStringLiteral("3276375E3231") }) == 0
        && run.ctl({ QStringLiteral("leave-time"), QStringLiteral("1000") }) == 0
        && run.ctl({ QStringLiteral("write-otp"),
                     SimulatorSession::image_path(QStringLiteral("otp_132")) })
        == 0
        && run.ctl({ QStringLiteral("write-flash"),
                     SimulatorSession::image_path(QStringLiteral("fw_older")) })
        == 0;
}

bool tst_RealMode::start(AppRun &run, const QStringList &steps)
{
    // Only the program's children load the stand-in libusb through this.
    run.setEnv(QStringLiteral("LD_LIBRARY_PATH"), AppRun::emulatorLibraryDir());
    if (!dfu_util_under_test().resources.isEmpty())
        run.setEnv(QStringLiteral("VELKORA_APPDRIVER_RESOURCES"), dfu_util_under_test().resources);
    return run.start(QString(), steps);
}

bool tst_RealMode::flashHoldsImage(AppRun &run)
{
    const QString copy = run.filePath(QStringLiteral("flash-copy.bin"));
    return run.ctl({ QStringLiteral("read-flash"), copy, QString::number(m_image.size()) }) == 0
        && read_file(copy) == m_image;
}

// The window's death in the middle of a write does not cut it: the tool writes the whole image
// after its parent is gone.
void tst_RealMode::writeOutlivesTheWindow_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL") << int(SIGKILL);
    QTest::newRow("SIGSEGV") << int(SIGSEGV);
}

void tst_RealMode::writeOutlivesTheWindow()
{
    QFETCH(int, signal);
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl({ QStringLiteral("timing"), QStringLiteral("realistic") }), 0);
    QVERIFY(start(run, { "enabled", "click", "format=Upgrading firmware", "go" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("format=Upgrading firmware"), 60000)
                   && run.waitForToolProcess(10000),
               run, QString());
    QThread::msleep(1000);
    run.sendSignal(signal);
    VERIFY_RUN(run.waitForEnd(10000), run, QString());
    QTRY_VERIFY_WITH_TIMEOUT(run.remainingProcesses().isEmpty(), 60000);
    QVERIFY(flashHoldsImage(run));
}

void tst_RealMode::wholeUpgrade()
{
    AppRun run;
    QVERIFY(prepare(run));
    QVERIFY(start(run, { "enabled", "click", format_step + done_format, "go", "close" }));
    VERIFY_RUN(run.waitForStep(format_step + done_format, 120000), run, QString());

    const QStringList expected = {
        "status " + no_device_status,
        "status " + withRevision(m_oldRevision),
        "worker DevConn",
        "button enabled",
        "step click",
        "format Upgrading firmware",
        "format Restarting the device",
        "worker FwDownloaded",
        "state B1",
        "worker readingInfo",
        "format Uploading & verifying",
        "worker DevConn",
        "state B4",
        "status " + withRevision(m_newRevision),
        "format " + done_format,
        "worker FwUploadedMatches",
        "state B6",
    };
    const QString missing = run.missingInOrder(expected);
    VERIFY_RUN(missing.isEmpty(), run, missing);
    QVERIFY(flashHoldsImage(run));
    // The bar followed the real tool's progress: full when the write ended, long before its
    // timed advance would be. It rose, never by a quarter at once, and never went back, whether
    // the version shows an erase bar before the download (each fills half of the bar) or erases
    // inside the download (which fills all of it).
    const int clicked = run.indexOf(QStringLiteral("step"), QStringLiteral("click"));
    const int written = run.indexOf(QStringLiteral("worker"), QStringLiteral("FwDownloaded"));
    const QList<TranscriptEntry> entries = run.transcript();
    QStringList values;
    int previous = 0;
    bool steady = true;
    for (int i = clicked; i >= 0 && i < written; ++i) {
        if (entries.at(i).kind != QLatin1String("value"))
            continue;
        const int value = entries.at(i).value.toInt();
        steady = steady && value >= previous && value <= previous + 25;
        previous = value;
        values << entries.at(i).value;
    }
    VERIFY_RUN(steady && previous == 100, run,
               QStringLiteral("the bar during the write: ") + values.join(QLatin1Char(' ')));

    run.go();
    VERIFY_CLEAN_END(run, 60000);

    // The tool ran was the work area's copy, in real mode.
    const QString log = run.errorText();
    QVERIFY(log.contains(QStringLiteral("Will use real device (i.e. no option 'use_simulator'.)")));
    VERIFY_RUN(
        log.contains(QStringLiteral("/dfu-util.exe\" (\"-d\", \"0483\", \"-a\", \"0\", \"-s\", "
                                    "\"0x08000000:leave\", \"-D\"")),
        run, QString());
    QVERIFY(log.contains(QStringLiteral("Uploaded FW matches")));
    VERIFY_RUN(log.contains(dfu_util_under_test().executionTestLog()), run,
               QStringLiteral("not dfu-util %1").arg(dfu_util_under_test().version));
    // Made ready while the window's first lines were logged, the device side is still told
    // after them, in its own order.
    const QString unordered = outOfOrder(
        log,
        { "Log file:", "Will use real device", "Compiled for platform (OS):",
          "Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
          "Extracted  \"dfu-util.exe\"", "Changing file permissions", "(\"-V\")",
          "Result of execution test:", "Device tool: dfu-util", "Reading desired FW_Info" });
    VERIFY_RUN(unordered.isEmpty(), run, QStringLiteral("out of order: ") + unordered);
}

// The write stops with an error half-way while the device stays attached: the window says so
// at once and keeps saying it (never that the device has a firmware, whatever its half-written
// firmware block now names), and a second click completes the upgrade.
void tst_RealMode::writeFailsHalfWay()
{
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl({ QStringLiteral("fault"), QStringLiteral("flash-write"),
                       QStringLiteral("error"), QStringLiteral("40") }),
             0);
    QVERIFY(start(run,
                  { "enabled", "click", "format=Write failed", "wait=4000", "go", "wait=4000", "go",
                    "click", format_step + done_format, "go", "close" }));
    const QString failed = QStringLiteral("The firmware could not be written: the write failed");
    for (const char *step : { "wait=4000", "wait=4000" }) {
        VERIFY_RUN(run.waitForStep(QLatin1String(step), 120000), run, QString());
        VERIFY_RUN(run.last(QStringLiteral("status")).startsWith(failed), run,
                   run.last(QStringLiteral("status")));
        QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("Write failed"));
        run.go();
    }
    // Nothing after the failure claimed a firmware or a difference, and nothing was read back.
    const int failure = run.indexOf(QStringLiteral("format"), QStringLiteral("Write failed"));
    const int retried = run.indexOf(QStringLiteral("step"), QStringLiteral("click"), failure);
    for (int i = failure; i >= 0 && i < retried; ++i) {
        const TranscriptEntry &entry = run.transcript().at(i);
        VERIFY_RUN(!entry.value.contains(QLatin1String("has firmware"))
                       && !entry.value.contains(QLatin1String("differs"))
                       && entry.value != QLatin1String("FwUploading"),
                   run, entry.text());
    }
    VERIFY_RUN(run.waitForStep(format_step + done_format, 180000), run, QString());

    const QStringList expected = {
        "button enabled",
        "step click",
        "worker FwDownloading",
        "worker FwDownloadFailed the write failed (exit code",
        "state B5",
        "step click",
        "worker FwDownloading",
        "worker FwDownloaded",
        "worker DevConn",
        "status " + withRevision(m_newRevision),
        "format " + done_format,
        "worker FwUploadedMatches",
    };
    const QString missing = run.missingInOrder(expected);
    VERIFY_RUN(missing.isEmpty(), run, missing);
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloading")), 2);
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloaded")), 1);
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwUploadedMatches")), 1);
    VERIFY_RUN(run.errorText().contains(QStringLiteral("Exit with 74 from")), run, QString());
    QVERIFY(flashHoldsImage(run));

    run.go();
    VERIFY_CLEAN_END(run, 60000);
}

// The device drops off the bus in the middle of a write: the window says at once that the
// write failed (never that it was written) and keeps it while the device is away; a click then
// adds why nothing starts. Back, the device is a new unit to the window: judged afresh, its
// half-written flash is found by the read-back and named incomplete, and offered again; a
// program closed so ends with a failure status.
void tst_RealMode::deviceVanishesDuringWrite()
{
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl({ QStringLiteral("fault"), QStringLiteral("flash-write"),
                       QStringLiteral("vanish"), QStringLiteral("40") }),
             0);
    QVERIFY(start(run,
                  { "enabled", "click", "format=Write failed", "go", "click", "go",
                    "status=incomplete or damaged", "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("format=Write failed"), 120000), run, QString());
    VERIFY_RUN(run.waitForPolls(3), run, QString());
    const QString failed = run.last(QStringLiteral("status"));
    VERIFY_RUN(failed.startsWith(QStringLiteral("The firmware could not be written: the device "
                                                "went away during the write")),
               run, failed);
    QCOMPARE(run.last(QStringLiteral("bar")), QStringLiteral("shown"));
    QVERIFY(!run.values(QStringLiteral("worker")).contains(QStringLiteral("FwDownloaded")));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("readingInfo")), 1);

    // A click while the device is away: nothing starts, and the window adds why to the failure,
    // which stays.
    run.go();
    VERIFY_RUN(run.waitForStep(QStringLiteral("click")), run, QString());
    QTRY_VERIFY_WITH_TIMEOUT(
        run.last(QStringLiteral("status")).contains(QStringLiteral("No device is connected now")),
        5000);
    VERIFY_RUN(run.last(QStringLiteral("status"))
                   .startsWith(QStringLiteral("The firmware could not be written: the device "
                                              "went away during the write")),
               run, run.last(QStringLiteral("status")));
    QVERIFY(run.errorText().contains(
        QStringLiteral("Install clicked, but no device is connected: nothing started")));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloading")), 1);

    QCOMPARE(run.ctl({ QStringLiteral("attach") }), 0);
    run.go();
    VERIFY_RUN(run.waitForStep(QStringLiteral("status=incomplete or damaged")), run,
               run.last(QStringLiteral("status")));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("readingInfo")), 2);
    QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("FW differs"));
    QCOMPARE(run.values(QStringLiteral("button")).constLast(), QStringLiteral("enabled"));
    QVERIFY(!run.last(QStringLiteral("status")).contains(QLatin1String("has firmware")));

    // Closed with the firmware incomplete: not a success, and said where it is seen last.
    run.go();
    VERIFY_RUN(run.waitForEnd(60000), run, QString());
    const QString problem = run.cleanEndProblem(7);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(run.errorText().contains(QStringLiteral("velkora-upgrade: the firmware write failed")));
}

// The read-back of a current device fails: the window says the check could not be made (never
// a difference), still so 5 s later, and a click checks again.
void tst_RealMode::readBackFails()
{
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl({ QStringLiteral("write-flash"),
                       QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin") }),
             0);
    const int half = m_image.size() / 2048 / 2;
    QCOMPARE(run.ctl({ QStringLiteral("fault"), QStringLiteral("flash-read"),
                       QStringLiteral("error"), QString::number(half), QStringLiteral("1") }),
             0);
    QVERIFY(start(run,
                  { "format=Check failed", "wait=5000", "go", "click", format_step + done_format,
                    "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("wait=5000"), 120000), run, QString());
    const QString status = run.last(QStringLiteral("status"));
    VERIFY_RUN(status.startsWith(QStringLiteral("The check could not be made, nothing was "
                                                "compared: the flash could not be read back")),
               run, status);
    QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("Check failed"));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwUploadedDiffers")), 0);
    QVERIFY(!run.values(QStringLiteral("status"))
                 .join(QLatin1Char('|'))
                 .contains(QLatin1String("differ")));
    run.go();
    VERIFY_RUN(run.waitForStep(format_step + done_format, 60000), run, QString());
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloading")), 0);
    QVERIFY(flashHoldsImage(run));
    run.go();
    VERIFY_CLEAN_END(run, 60000);
}

// The written device does not come back in time: the window says so, still 5 s later, and the
// check goes on once it is back.
void tst_RealMode::notBack()
{
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl({ QStringLiteral("leave-time"), QStringLiteral("-1") }), 0);
    run.setEnv(QStringLiteral("VELKORA_APPDRIVER_RESTART_MS"), QStringLiteral("2000"));
    QVERIFY(start(run,
                  { "enabled", "click", "format=The device did not come back", "wait=5000", "go",
                    format_step + done_format, "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("wait=5000"), 120000), run, QString());
    const QString status = run.last(QStringLiteral("status"));
    VERIFY_RUN(status.startsWith(QStringLiteral("The firmware is written, but the unit written did "
                                                "not come back")),
               run, status);
    QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("The device did not come back"));
    QVERIFY(flashHoldsImage(run));
    QCOMPARE(run.ctl({ QStringLiteral("attach") }), 0);
    run.go();
    VERIFY_RUN(run.waitForStep(format_step + done_format, 60000), run, QString());
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloading")), 1);
    run.go();
    VERIFY_CLEAN_END(run, 60000);
}

// Reading the OTP block fails: the worker reports it, watches the device without reading it
// again, and identifies the next device that comes.
void tst_RealMode::otpReadFails()
{
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl({ QStringLiteral("fault"), QStringLiteral("otp-read"), QStringLiteral("error"),
                       QStringLiteral("-1"), QStringLiteral("-1") }),
             0);
    QVERIFY(start(run, { "go", "enabled", "go", "close" }));
    VERIFY_RUN(run.waitForLine(QStringLiteral("worker"), QStringLiteral("DeviceError"), 60000), run,
               QString());
    // A failed upload's status depends on the version.
    const QString failed
        = QStringLiteral("Exit with %1 from").arg(dfu_util_under_test().failedUploadStatus());
    VERIFY_RUN(run.errorText().contains(failed), run, failed);
    // The worker watches the device, listing it without a signal.
    VERIFY_RUN(run.waitForEmulatorListings(3), run, QString());
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("readingInfo")), 1);
    QVERIFY(!run.values(QStringLiteral("button")).contains(QStringLiteral("enabled")));
    // Not the cable hint: the device is there, and the user is told what to do with it.
    QVERIFY(run.last(QStringLiteral("status"))
                .startsWith(QStringLiteral("A device is connected, but its identity could not "
                                           "be read. Disconnect it, then connect it again")));

    // Another device, readable this time.
    QCOMPARE(run.ctl({ QStringLiteral("clear-faults") }), 0);
    QCOMPARE(run.ctl({ QStringLiteral("serial"), QStringLiteral("336032683536") }), 0);
    run.go();
    VERIFY_RUN(run.waitForStep(QStringLiteral("enabled")), run, QString());
    QCOMPARE(run.last(QStringLiteral("status")), withRevision(m_oldRevision));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("readingInfo")), 2);

    run.go();
    VERIFY_CLEAN_END(run, 60000);
}

void tst_RealMode::readinessHints_data()
{
    QTest::addColumn<QString>("problem");
    // Emulator commands that take the cause away, separated by ';' ("away MS": the device stays
    // unplugged that long, as a person's hand would keep it).
    QTest::addColumn<QString>("remedy");
    QTest::addColumn<QString>("hint");
    // What the tool under test says, in its own words (empty: nothing in particular).
    QTest::addColumn<QString>("tool_says");
    const DfuUtilUnderTest &tool = dfu_util_under_test();
    QTest::newRow("no access") << "access deny"
                               << "access allow"
                               << "A device is connected, but you may not open it."
                               << tool.accessDenied(5);
    // Identification fails, so the device has to be plugged in again, as the hint says.
    QTest::newRow("held by another program")
        << "access busy"
        << "access allow;detach;away 2500;attach"
        << "Another program is using the device." << tool.busy();
    QTest::newRow("two devices") << "add 336032683536"
                                 << "--device 2 remove"
                                 << "2 devices are connected in their bootloader. Connect only one."
                                 << QString();
}

// When no single usable device is there, the status line says why, from what the real tool
// reports; once the cause is gone the device is identified as usual.
void tst_RealMode::readinessHints()
{
    QFETCH(QString, problem);
    QFETCH(QString, remedy);
    QFETCH(QString, hint);
    QFETCH(QString, tool_says);
    AppRun run;
    QVERIFY(prepare(run));
    QCOMPARE(run.ctl(problem.split(QLatin1Char(' '))), 0);
    QVERIFY(start(run, { QStringLiteral("status=") + hint, "go", "enabled", "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("status=") + hint, 30000), run, QString());
    QCOMPARE(run.last(QStringLiteral("button")), QStringLiteral("disabled"));
    // The tool's own words stay in the log.
    VERIFY_RUN(tool_says.isEmpty() || has_tool_message(run.errorLines(), tool_says), run,
               tool_says);
    for (const QString &command : remedy.split(QLatin1Char(';'))) {
        if (command.startsWith(QLatin1String("away ")))
            QTest::qWait(command.mid(5).toInt());
        else
            QCOMPARE(run.ctl(command.split(QLatin1Char(' '))), 0);
    }
    run.go();
    VERIFY_RUN(run.waitForStep(QStringLiteral("enabled"), 30000), run, QString());
    QCOMPARE(run.last(QStringLiteral("status")), withRevision(m_oldRevision));
    run.go();
    VERIFY_CLEAN_END(run, 60000);
}

VELKORA_SHARDED_GUILESS_MAIN(tst_RealMode)
#include "tst_realmode.moc"
