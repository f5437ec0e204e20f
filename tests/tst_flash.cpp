// velkora-flash, one device at a time: the real dfu-util against the emulated bootloader, the
// window's judgement of the product, the exit status of every way a run can end, the JSON lines,
// and a stop that never cuts a write.

#include "device/workarea.h"
#include "engine/outcome.h"
#include "flashrun.h"
#include "info/fwinfo.h"
#include "records/unitrecord.h"
#include "support/pseudoterminal.h"
#include "support/shardedmain.h"
#include "support/terminalscreen.h"
#include "window/resources.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

const QString serial = QStringLiteral("3276375E3231");

// The "-p" and "-S" arguments as the log shows them.
QString selection_text(const QString &port, const QString &serial = QString())
{
    QString text = QStringLiteral("\"-p\", \"%1\"").arg(port);
    if (!serial.isEmpty())
        text += QStringLiteral(", \"-S\", \"%1\"").arg(serial);
    return text;
}

// A stand-in for sysfs's USB devices: one directory per "name devnum idVendor idProduct".
bool make_usb_sysfs(const QString &root, const QStringList &devices)
{
    for (const QString &device : devices) {
        const QStringList field = device.split(QLatin1Char(' '));
        const QString dir = root + QLatin1Char('/') + field.at(0);
        if (!QDir().mkpath(dir)
            || !write_file(dir + QStringLiteral("/devnum"), field.at(1).toLatin1())
            || !write_file(dir + QStringLiteral("/idVendor"), field.at(2).toLatin1() + "\n")
            || !write_file(dir + QStringLiteral("/idProduct"), field.at(3).toLatin1() + "\n"))
            return false;
    }
    return true;
}

QString sha256_of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The exit status an outcome's name gives a one-shot run; -1 for no outcome of that name.
int exit_status_of(const QString &name)
{
    for (int outcome = 0; outcome <= int(Outcome::downgrade_refused); ++outcome) {
        if (name_of(Outcome(outcome)) == name)
            return exit_code_of(Outcome(outcome));
    }
    return -1;
}

} // namespace

class tst_Flash : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgradeWithJsonLines();
    void progressLineOnATerminal();
    void exitStatus_data();
    void exitStatus();
    void unreadableSerialIsNoDevice_data();
    void unreadableSerialIsNoDevice();
    void stopWaitsForTheWrite();
    void hungToolEndsTheRun();
    void endlessWriteIsToldAndWaitedFor();
    void writeOutlivesTheProgram_data();
    void writeOutlivesTheProgram();
    void readerLeavesDuringTheWrite();
    void oneProgramPerMachine_data();
    void oneProgramPerMachine();
    void oddSerials_data();
    void oddSerials();
    void stopWhileWaiting();
    void simulatorAndHelp();
    void killedRunsWorkAreaGoesAtTheNextStart();
    void noWorkAreaWithoutTheTempDirectory();
    void recordFields();
    void chosenImage_data();
    void chosenImage();
    void noDowngradeByMistake();
    void revisionTextsGuarded_data();
    void revisionTextsGuarded();
    void refusedBeforeAnyDevice_data();
    void refusedBeforeAnyDevice();
    void version();
    void accessDeniedNamesItsPort_data();
    void accessDeniedNamesItsPort();
    void everyEndingAgrees_data() { addEndings(false); }
    void everyEndingAgrees();
    // A shard of its own, beside the one-shot rows.
    void everyEndingAgreesAtAStation_data() { addEndings(true); }
    void everyEndingAgreesAtAStation() { everyEndingAgrees(); }

private:
    void addEndings(bool station);

    QByteArray m_image;
    QString m_oldRevision;
    QString m_newRevision;
};

void tst_Flash::initTestCase()
{
    init_resources();
    QVERIFY2(dfu_util_under_test().problem.isEmpty(), qPrintable(dfu_util_under_test().problem));
    QVERIFY2(QFile::exists(FlashRun::flashPath()), qPrintable(FlashRun::flashPath()));
    QVERIFY2(QFile::exists(AppRun::emulatorLibraryDir() + QStringLiteral("/libusb-1.0.so.0")),
             "the emulated bootloader is not built");
    QVERIFY(extract_payload({ firmware_bin }, true));
    m_image = read_file(work_path(firmware_bin));
    QVERIFY(!m_image.isEmpty());
    m_newRevision = desired_fw_info().revision;
    m_oldRevision = read_fw_info(FlashRun::simulatorImage(QStringLiteral("fw_older"))).revision;
    QVERIFY(!m_oldRevision.isEmpty() && m_oldRevision != m_newRevision);
}

// The whole flow on one device, followed step by step in JSON lines: every line an object with
// its step and time, progress of the write and the read-back, and a result naming both
// revisions. Every device command names the port, the write and read-back the serial too.
void tst_Flash::upgradeWithJsonLines()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    QCOMPARE(run.device(1, QStringLiteral("port 3-1.4")), 0);
    VERIFY_RUN(run.run({ "--json", "-v", "--timeout", "10" }) == 0, run, QString());
    QVERIFY(run.flashHolds(1, m_image));

    const QList<QJsonObject> lines = run.jsonLines();
    QStringList steps;
    QSet<QString> progressed;
    for (const QJsonObject &line : lines) {
        VERIFY_RUN(!line.value(QStringLiteral("step")).toString().isEmpty(), run, QString());
        const QDateTime time = QDateTime::fromString(line.value(QStringLiteral("time")).toString(),
                                                     Qt::ISODateWithMs);
        QVERIFY(time.isValid());
        const QString step = line.value(QStringLiteral("step")).toString();
        if (step == QLatin1String("progress")) {
            const int percent = line.value(QStringLiteral("progress")).toInt(-1);
            QVERIFY(percent >= 0 && percent <= 100);
            if (percent == 100)
                progressed << line.value(QStringLiteral("phase")).toString();
            continue;
        }
        if (step != QLatin1String("wait")) {
            QCOMPARE(line.value(QStringLiteral("port")).toString(), QStringLiteral("3-1.4"));
            QCOMPARE(line.value(QStringLiteral("serial")).toString(), serial);
        }
        steps << step;
    }
    QCOMPARE(steps,
             QStringList({ "wait", "found", "identified", "judged", "write", "restart", "back",
                           "read-back", "result" }));
    // A version without an erase bar erases inside the download: no erase phase.
    QCOMPARE(progressed,
             dfu_util_under_test().hasEraseBar() ? QSet<QString>({ "erase", "download", "upload" })
                                                 : QSet<QString>({ "download", "upload" }));

    const QJsonObject identified = lines.at(2);
    QCOMPARE(identified.value(QStringLiteral("otp_product_type")).toInt(), 132);
    QCOMPARE(identified.value(QStringLiteral("revision")).toString(), m_oldRevision);
    const QJsonObject result = lines.constLast();
    QCOMPARE(result.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    QCOMPARE(result.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    QCOMPARE(result.value(QStringLiteral("exit_code")).toInt(-1), 0);
    QCOMPARE(result.value(QStringLiteral("revision_before")).toString(), m_oldRevision);
    QCOMPARE(result.value(QStringLiteral("revision_after")).toString(), m_newRevision);

    // The window's log lines, and every command aimed at the one unit.
    QVERIFY(run.errorText().contains(QStringLiteral("Device connected with:")));
    QVERIFY(run.errorText().contains(QStringLiteral("Uploaded FW matches")));
    VERIFY_RUN(run.errorText().contains(dfu_util_under_test().executionTestLog()), run,
               QStringLiteral("not dfu-util %1").arg(dfu_util_under_test().version));
    const QString port_only = selection_text(QStringLiteral("3-1.4"));
    const QString port_and_serial = selection_text(QStringLiteral("3-1.4"), serial);
    const QStringList reads = run.toolStarts(QStringLiteral("\"-U\""));
    // Identified (OTP, firmware block), the OTP again right before the write, identified again
    // after the restart, read back.
    QCOMPARE(reads.size(), 2 + 1 + 2 + 1);
    for (const QString &line : reads)
        VERIFY_RUN(line.contains(port_only), run, line);
    const QString read_back = QStringLiteral("0x08000000:%1\"").arg(m_image.size());
    QCOMPARE(run.toolStarts(read_back).size(), 1);
    QVERIFY(run.toolStarts(read_back).constFirst().contains(port_and_serial));
    QCOMPARE(run.toolStarts(QStringLiteral("0x08000000:leave")).size(), 1);
    QVERIFY(
        run.toolStarts(QStringLiteral("0x08000000:leave")).constFirst().contains(port_and_serial));
    // The tool's version is asked once: the execution test's answer goes into the records.
    QCOMPARE(run.toolStarts(QStringLiteral("(\"-V\")")).size(), 1);
    QVERIFY(!result.value(QStringLiteral("dfu_util_version")).toString().isEmpty());

    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
}

// On a terminal the write's and the read-back's progress is one line updated in place, left as it
// last was before the next step's line.
void tst_Flash::progressLineOnATerminal()
{
    FlashRun run;
    PseudoTerminal pty(120, 30);
    QVERIFY(pty.isOpen());
    QVERIFY(run.prepareDevices({ serial }));
    run.setOutputPath(pty.devicePath());
    QVERIFY(run.start({ "--timeout", "10" }));
    run.waitFor(
        [&] {
            pty.read();
            return !run.running();
        },
        60000);
    VERIFY_RUN(run.waitForEnd(1000) && run.exitedNormally() && run.exitCode() == 0, run,
               QString::fromUtf8(pty.read()));
    TerminalScreen screen;
    screen.feed(pty.read());
    const QStringList lines = screen.lines();
    const QString shown = lines.join(QLatin1Char('\n'));
    int at = 0;
    for (const QString &line :
         { QStringLiteral("^writing firmware "), QStringLiteral("^writing 100%$"),
           QStringLiteral("^waiting for the device to restart$"),
           QStringLiteral("^reading back and comparing$"), QStringLiteral("^reading back 100%$"),
           QStringLiteral("^PASS 1-2\\.1 serial ") }) {
        at = screen.find(line, at);
        QVERIFY2(at >= 0, qPrintable(line + QLatin1Char('\n') + shown));
    }
    // Each progress line went through the tool's percentages in place.
    const QStringList looks = screen.erased();
    QVERIFY2(!looks.filter(QRegularExpression(QStringLiteral("^erasing \\d+%$"))).isEmpty(),
             qPrintable(looks.join(QLatin1Char('\n'))));
    QVERIFY(!looks.filter(QRegularExpression(QStringLiteral("^writing \\d\\d?%$"))).isEmpty());
    QVERIFY(!looks.filter(QRegularExpression(QStringLiteral("^reading back \\d\\d?%$"))).isEmpty());
}

void tst_Flash::exitStatus_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    // Whether the embedded image is in the flash afterwards.
    QTest::addColumn<bool>("written");

    const QString half = QString::number(m_image.size() / 2048 / 2);
    // The tool's status, which the line gives, differs by version for a failed upload.
    const QString failed_upload
        = QStringLiteral("(exit code %1,").arg(dfu_util_under_test().failedUploadStatus());
    QTest::newRow("already current: compared, not written")
        << QStringList { "write-flash @fw_current" } << QStringList() << 0
        << "already current, read back equal, nothing written" << true;
    QTest::newRow("current but differing: written")
        << QStringList { "write-flash @fw_current_corrupt" } << QStringList() << 0
        << "written and read back equal" << true;
    QTest::newRow("current with --force: written")
        << QStringList { "write-flash @fw_current" } << QStringList { "--force" } << 0
        << "written and read back equal" << true;
    QTest::newRow("no device") << QStringList { "detach" } << QStringList() << 3
                               << "no_device: no device in its bootloader within 1 s" << false;
    QTest::newRow("two devices") << QStringList { "add" } << QStringList() << 4
                                 << "several_devices: 2 devices attached" << false;
    QTest::newRow("other product") << QStringList { "write-otp @otp_43" } << QStringList() << 5
                                   << "wrong_product: K7 (43), not V3S: nothing written" << false;
    QTest::newRow("unlisted product") << QStringList { "write-otp @otp_200" } << QStringList() << 5
                                      << "wrong_product: N/A (0)" << false;
    QTest::newRow("blank OTP, even with --force")
        << QStringList { "write-otp @otp_blank" } << QStringList { "--force" } << 5
        << "wrong_product: blank OTP" << false;
    QTest::newRow("access denied") << QStringList { "access deny" } << QStringList() << 6
                                   << "access_denied: the device cannot be opened" << false;
    QTest::newRow("busy") << QStringList { "access busy" } << QStringList() << 12
                          << "busy: the device is busy" << false;
    QTest::newRow("write fails half-way")
        << QStringList { "fault flash-write error " + half } << QStringList() << 7
        << "write_failed: the write failed (exit code 74" << false;
    // Nothing was compared: never told as a difference.
    QTest::newRow("read-back fails")
        << QStringList { "fault flash-read error " + half + " -1" } << QStringList() << 17
        << "not_checked: the flash could not be read back " + failed_upload << true;
    QTest::newRow("OTP read fails")
        << QStringList { "fault otp-read error -1 -1" } << QStringList() << 10
        << "device_error: OTP read failed " + failed_upload << false;
    QTest::newRow("unknown option")
        << QStringList() << QStringList { "--bogus" } << 2 << QString() << false;
    QTest::newRow("station option alone")
        << QStringList() << QStringList { "--slots", "2" } << 2 << QString() << false;
    QTest::newRow("bad time-out") << QStringList() << QStringList { "--timeout", "soon" } << 2
                                  << QString() << false;
}

void tst_Flash::unreadableSerialIsNoDevice_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::newRow("line feed forging a device")
        << QByteArray("\nFound DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path=\"1-9\", "
                      "alt=0, name=\"@Internal Flash\", serial=\"FAKE");
    QTest::newRow("escape code") << QByteArray("3276\x1b[2J375E");
    QTest::newRow("quote") << QByteArray("3276\"375E");
}

// A serial number that could forge the listing makes its device unreadable: told as such, with
// nothing written and no unit made up, and nothing of it reaches the terminal raw.
void tst_Flash::unreadableSerialIsNoDevice()
{
    QFETCH(QByteArray, serial);
    FlashRun run;
    QVERIFY(run.prepareDevices({ ::serial }));
    QVERIFY(write_file(run.emulatorState() + QStringLiteral("/dev1/serial"), serial + '\n'));
    const QString records = QStringLiteral("records.jsonl");
    VERIFY_RUN(run.run({ "--timeout", "1", "--record", run.filePath(records) }) == 10, run,
               QStringLiteral("exit status %1").arg(run.exitCode()));
    VERIFY_RUN(run.outputText().contains(QLatin1String("device_error: a device in its bootloader "
                                                       "cannot be read")),
               run, run.outputText());
    QVERIFY(!run.outputText().contains(QLatin1Char('\x1b')));
    QVERIFY(!run.errorText().contains(QLatin1Char('\x1b')));
    QVERIFY(run.records(records).isEmpty());
    QVERIFY(!run.flashHolds(1, m_image));
}

// Each way a one-shot run ends gives its own exit status and its own line; nothing is written
// where the window would not offer the upgrade.
void tst_Flash::exitStatus()
{
    QFETCH(QStringList, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    QFETCH(bool, written);

    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    for (const QString &command : setup)
        QCOMPARE(run.device(1, command), 0);
    const QString records = QStringLiteral("records.jsonl");
    VERIFY_RUN(
        run.run(QStringList { "--timeout", "1", "--record", run.filePath(records) } + arguments)
            == status,
        run, QStringLiteral("exit status %1").arg(run.exitCode()));
    if (status == 2)
        QVERIFY(run.errorText().contains(QStringLiteral("Try 'velkora-flash --help'")));
    else
        VERIFY_RUN(run.outputLines().value(run.outputLines().size() - 1).contains(said), run,
                   run.outputText());
    // Every unit that was there gets one record, with its outcome; no unit, no record.
    const QList<QJsonObject> recorded = run.records(records);
    if (status == 2 || status == 3 || status == 4) {
        QVERIFY(recorded.isEmpty());
    } else {
        QCOMPARE(recorded.size(), 1);
        VERIFY_RUN(said.startsWith(recorded.first().value(QStringLiteral("outcome")).toString())
                       || status == 0,
                   run, recorded.first().value(QStringLiteral("outcome")).toString());
    }
    QCOMPARE(run.flashHolds(1, m_image), written);
    const QString problem = run.cleanEndProblem(status);
    VERIFY_RUN(problem.isEmpty(), run, problem);
}

// The program's death in the middle of a write does not cut it: the tool, in a process group
// of its own with SIGPIPE ignored, writes the whole image after its parent is gone.
void tst_Flash::writeOutlivesTheProgram_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL") << int(SIGKILL);
    QTest::newRow("Ctrl+\\ (SIGQUIT)") << int(SIGQUIT);
}

void tst_Flash::writeOutlivesTheProgram()
{
    QFETCH(int, signal);
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    QCOMPARE(run.device(1, QStringLiteral("timing realistic")), 0);
    QVERIFY(run.start({}));
    VERIFY_RUN(
        run.waitFor([&] { return run.outputText().contains(QStringLiteral("writing")); }, 60000)
            && run.waitForToolProcess(5000, QStringLiteral("-D")),
        run, QStringLiteral("no write seen"));
    QThread::msleep(1000);
    run.sendSignal(signal);
    QVERIFY(run.waitForEnd(10000));
    QVERIFY(!run.exitedNormally());
    // The orphaned tool ends by itself.
    QTRY_VERIFY_WITH_TIMEOUT(run.remainingProcesses().isEmpty(), 60000);
    QVERIFY(run.flashHolds(1, m_image));
}

// A reader that leaves (a closed pipe) stops the run as Ctrl+C would: the write finishes, the
// record is kept, and the exit status says the reader left.
void tst_Flash::readerLeavesDuringTheWrite()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    QCOMPARE(run.device(1, QStringLiteral("timing realistic")), 0);
    const QString records = run.filePath(QStringLiteral("records.jsonl"));
    const QString command = QStringLiteral("\"$0\" --json --record \"$1\" | head -n 8 > /dev/null; "
                                           "exit ${PIPESTATUS[0]}");
    QVERIFY(run.startProgram(QStringLiteral("/bin/bash"),
                             { QStringLiteral("-c"), command, FlashRun::flashPath(), records }));
    VERIFY_RUN(run.waitForEnd(90000), run, QString());
    const QString problem = run.cleanEndProblem(13);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(run.flashHolds(1, m_image));
    const QList<QJsonObject> recorded = run.records(QStringLiteral("records.jsonl"));
    QCOMPARE(recorded.size(), 1);
    // The record tells the run's real exit status, not the outcome's.
    QCOMPARE(recorded.first().value(QStringLiteral("exit_code")).toInt(), 13);
}

// Two programs would serve the same units: the second refuses and names the first, whatever
// its environment says of runtime directories.
void tst_Flash::oneProgramPerMachine_data()
{
    QTest::addColumn<QString>("runtime_dir");
    QTest::newRow("another XDG_RUNTIME_DIR") << "other";
    QTest::newRow("no XDG_RUNTIME_DIR") << QString();
}

void tst_Flash::oneProgramPerMachine()
{
    QFETCH(QString, runtime_dir);
    FlashRun station;
    QVERIFY(station.prepareDevices({ serial }));
    station.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), station.filePath(QString()));
    QVERIFY(station.start({ "--station" }));
    VERIFY_RUN(
        station.waitFor(
            [&] { return station.outputText().contains(QStringLiteral("serving up to")); }, 30000),
        station, QString());
    FlashRun second;
    second.setEnv(QStringLiteral("VELKORA_TEST_MACHINE_LOCK"), station.machineLock());
    second.setEnv(QStringLiteral("XDG_RUNTIME_DIR"),
                  runtime_dir.isEmpty() ? QString() : second.filePath(runtime_dir));
    second.setEnv(QStringLiteral("VELKORA_USBEMU_STATE"), station.emulatorState());
    QCOMPARE(second.run({ "--timeout", "1" }), 14);
    VERIFY_RUN(second.errorText().contains(
                   QStringLiteral("another velkora-flash serves devices on this machine: "
                                  "velkora-flash")),
               second, second.errorText());
    VERIFY_RUN(second.errorText().contains(
                   QStringLiteral("(process %1 of user ").arg(station.processId())),
               second, second.errorText());
    VERIFY_RUN(second.errorText().contains(QStringLiteral(", started ")), second,
               second.errorText());
    // Not even the wait for a device began.
    QCOMPARE(second.outputText(), QString());
    station.sendSignal(SIGTERM);
    VERIFY_RUN(station.waitForEnd(30000), station, QString());
}

// Any serial the tool lists is served; one that cannot name the device to the tool is left out
// of -S (the port names it), and the operator's terminal never gets its control characters.
void tst_Flash::oddSerials_data()
{
    QTest::addColumn<QString>("odd");
    QTest::addColumn<bool>("in_filter");
    QTest::newRow("none: UNKNOWN") << "UNKNOWN" << false;
    QTest::newRow("comma") << "AB,CD" << false;
    QTest::newRow("other characters") << "SN-0042" << true;
}

void tst_Flash::oddSerials()
{
    QFETCH(QString, odd);
    QFETCH(bool, in_filter);
    FlashRun run;
    QVERIFY(run.prepareDevices({ odd }));
    VERIFY_RUN(run.run({ "--timeout", "5", "-v" }) == 0, run, run.outputText());
    QVERIFY(run.flashHolds(1, m_image));
    const QStringList writes = run.toolStarts(QStringLiteral("0x08000000:leave"));
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.first().contains(QStringLiteral("\"-S\"")), in_filter);
    QVERIFY(writes.first().contains(QStringLiteral("\"-p\", \"1-2.1\"")));
    QVERIFY(!run.outputText().contains(QChar(0x1b)));
}

// A stop during the write lets it finish (the flash holds the whole image) and then ends the run
// as interrupted, with a record that says so.
void tst_Flash::stopWaitsForTheWrite()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    const QString problem
        = run.stopDuringWrite({ "--record", run.filePath(QStringLiteral("records.jsonl")) },
                              QStringLiteral("writing"), SIGTERM);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(run.flashHolds(1, m_image));
    VERIFY_RUN(run.outputLines().constLast().startsWith(QStringLiteral("FAIL 1-2.1")), run,
               QString());
    const QList<QJsonObject> records = run.records(QStringLiteral("records.jsonl"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.constFirst().value(QStringLiteral("outcome")).toString(),
             QStringLiteral("interrupted"));
    QCOMPARE(records.constFirst().value(QStringLiteral("exit_code")).toInt(), 130);
}

// A tool that never answers a listing: the run ends once the second wait is over, with status
// 9 and the hung command as the reason (waits shortened: 0.3 s, then 0.3 s more).
void tst_Flash::hungToolEndsTheRun()
{
    FlashRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("hang")), 0);
    run.setEnv(QStringLiteral("VELKORA_TEST_TOOL_WAITS_MS"), QStringLiteral("300,300,300,1000"));
    VERIFY_RUN(run.run({ "-s", "--timeout", "10" }, 20000) == 9, run, QString());
    const QString last = run.outputLines().constLast();
    VERIFY_RUN(last.startsWith(QStringLiteral("tool_not_runnable: hung tool: "))
                   && last.endsWith(QStringLiteral(" -l did not end within 0.6 s")),
               run, last);
    QCOMPARE(run.remainingProcesses(), QList<qint64>());
}

// A write past its limit (1 s here, with the device's realistic timing) is not cut: the program
// says it does not end, waits for it, and the unit's outcome is write_hung with its own status.
void tst_Flash::endlessWriteIsToldAndWaitedFor()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    QCOMPARE(run.device(1, QStringLiteral("timing realistic")), 0);
    run.setEnv(QStringLiteral("VELKORA_TEST_TOOL_WAITS_MS"),
               QStringLiteral("300,30000,30000,1000"));
    const QString records = QStringLiteral("records.jsonl");
    VERIFY_RUN(run.run({ "--timeout", "10", "--record", run.filePath(records) }) == 19, run,
               QStringLiteral("exit status %1").arg(run.exitCode()));
    QVERIFY(run.flashHolds(1, m_image));
    const QString told = run.errorText();
    VERIFY_RUN(told.contains(QStringLiteral("did not end within 1 s: the write does not end."))
                   && told.contains(QStringLiteral("then write the unit again")),
               run, told);
    const QJsonObject record = run.records(records).constFirst();
    QCOMPARE(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("write_hung"));
    QCOMPARE(record.value(QStringLiteral("exit_code")).toInt(), 19);
}

void tst_Flash::stopWhileWaiting()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    QCOMPARE(run.device(1, QStringLiteral("detach")), 0);
    QVERIFY(run.start({ "--timeout", "60" }));
    VERIFY_RUN(
        run.waitFor([&] { return run.outputText().contains(QStringLiteral("waiting")); }, 10000),
        run, QString());
    run.sendSignal(SIGINT);
    VERIFY_RUN(run.waitForEnd(10000), run, QString());
    QVERIFY(run.endedAfterMs() < 5000);
    const QString problem = run.cleanEndProblem(130);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(run.outputLines().constLast().startsWith(QStringLiteral("interrupted:")));
}

// The simulator stands in for the device as in the window; --help lists every exit status.
void tst_Flash::simulatorAndHelp()
{
    FlashRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("current_firmware")), 0);
    VERIFY_RUN(run.run({ "--simulator", "--timeout", "10" }) == 0, run, QString());
    QVERIFY(run.outputText().contains(QStringLiteral("already current")));

    FlashRun help;
    QCOMPARE(help.run({ "--help" }), 0);
    for (int status : { 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 130 })
        VERIFY_RUN(help.outputText().contains(
                       QRegularExpression(QStringLiteral("\\n +%1  \\w").arg(status))),
                   help, QString::number(status));
    QVERIFY(help.outputText().contains(QStringLiteral("--station")));
}

// A run killed outright leaves its work area behind; the next run to start removes it, and
// leaves the work area of a run still going.
void tst_Flash::killedRunsWorkAreaGoesAtTheNextStart()
{
    FlashRun killed;
    FlashRun going;
    QVERIFY(killed.prepareDevices({ serial }));
    QCOMPARE(killed.device(1, QStringLiteral("detach")), 0);
    going.setEnv(QStringLiteral("TMPDIR"), killed.tmpPath());
    going.setEnv(QStringLiteral("VELKORA_USBEMU_STATE"), killed.emulatorState());
    for (FlashRun *run : { &killed, &going }) {
        QVERIFY(run->start({ "--timeout", "60" }));
        VERIFY_RUN(
            run->waitFor([&] { return run->outputText().contains(QStringLiteral("waiting")); },
                         10000),
            *run, QString());
    }
    const QStringList both = killed.workAreas();
    QCOMPARE(both.size(), 2);
    killed.sendSignal(SIGKILL);
    VERIFY_RUN(killed.waitForEnd(10000), killed, QString());
    QCOMPARE(killed.workAreas(), both);

    FlashRun next;
    next.setEnv(QStringLiteral("TMPDIR"), killed.tmpPath());
    next.setEnv(QStringLiteral("VELKORA_USBEMU_STATE"), killed.emulatorState());
    VERIFY_RUN(next.run({ "--timeout", "0" }) == 3, next, next.outputText());
    const QStringList left = killed.workAreas();
    QCOMPARE(left.size(), 1);
    QVERIFY(both.contains(left.constFirst()));
    going.sendSignal(SIGTERM);
    VERIFY_RUN(going.waitForEnd(10000), going, QString());
    QVERIFY(killed.workAreas().isEmpty());
}

// TMPDIR naming a directory that does not exist: no work area (before, one was made in the
// root directory), and the run says where it looked.
void tst_Flash::noWorkAreaWithoutTheTempDirectory()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    const QString missing = run.filePath(QStringLiteral("missing"));
    run.setEnv(QStringLiteral("TMPDIR"), missing);
    // 9: the device tool cannot be run.
    VERIFY_RUN(run.run({ "--timeout", "1" }) == 9, run, run.outputText());
    VERIFY_RUN(run.outputText().contains(QStringLiteral("no work area in ") + missing), run,
               run.outputText());
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(!run.flashHolds(1, m_image));
}

// One unit served with every field a record carries: its slot's label, the program's and the
// tool's versions, the image's revision and SHA-256, operator, work order and lot, in the JSON
// record and (new columns last) the CSV line; the plain lines name the unit by its label.
void tst_Flash::recordFields()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    const QString slot_file = run.filePath(QStringLiteral("slots.txt"));
    QVERIFY(write_file(slot_file, "1-2.1 bench 1\n"));
    VERIFY_RUN(run.run({ "--timeout", "5", "--record", run.filePath(QStringLiteral("units.jsonl")),
                         "--csv", "--slot-names", slot_file, "--operator", "Ana Ruiz",
                         "--work-order", "WO-1234", "--lot", "L7,2" })
                   == 0,
               run, run.outputText());
    QVERIFY(run.outputLines().contains(QStringLiteral("found bench 1, serial ") + serial));
    QVERIFY(run.outputText().contains(QStringLiteral("\nback at bench 1: V3S (132)")));
    QVERIFY(run.outputLines().constLast().startsWith(QStringLiteral("PASS bench 1 serial ")));
    // Each phase's time in the line, as in the record.
    const QRegularExpression times(
        QStringLiteral(" \\[total (\\d+\\.\\d) s: identify (\\d+\\.\\d), write (\\d+\\.\\d), "
                       "restart (\\d+\\.\\d), check (\\d+\\.\\d)\\]$"));
    const QRegularExpressionMatch told = times.match(run.outputLines().constLast());
    QVERIFY2(told.hasMatch(), qPrintable(run.outputLines().constLast()));

    const QList<QJsonObject> records = run.records(QStringLiteral("units.jsonl"));
    QCOMPARE(records.size(), 1);
    QJsonObject record = records.constFirst();
    QVERIFY(!QUuid::fromString(record.take(QStringLiteral("record_id")).toString()).isNull());
    for (const char *key : { "start", "end" }) {
        const QDateTime time
            = QDateTime::fromString(record.take(QLatin1String(key)).toString(), Qt::ISODateWithMs);
        QVERIFY2(time.isValid(), key);
    }
    const double duration = record.take(QStringLiteral("duration_s")).toDouble();
    QVERIFY(duration > 0);
    // The phases took the unit's time, little of it passed between them.
    const QJsonObject phases = record.take(QStringLiteral("phase_s")).toObject();
    QCOMPARE(phases.keys(), QStringList({ "check", "identify", "restart", "write" }));
    double phase_sum = 0;
    for (const QString &phase : { "identify", "write", "restart", "check" }) {
        const double seconds = phases.value(phase).toDouble();
        QVERIFY2(seconds > 0, qPrintable(phase));
        QCOMPARE(QString::number(seconds, 'f', 1),
                 told.captured(1 + UnitRecord::phase_names().indexOf(phase) + 1));
        phase_sum += seconds;
    }
    QVERIFY2(phase_sum <= duration && phase_sum > duration - 0.5,
             qPrintable(QStringLiteral("%1 of %2 s").arg(phase_sum).arg(duration)));
    QVERIFY(!record.take(QStringLiteral("station")).toString().isEmpty());
    const QJsonObject expected {
        { "schema_version", 6 },
        { "port", "1-2.1" },
        { "slot", "bench 1" },
        { "serial", serial },
        { "otp_product_type", 132 },
        { "otp_product", "V3S" },
        { "revision_before", m_oldRevision },
        { "revision_after", m_newRevision },
        { "image_revision", m_newRevision },
        { "image_sha256", sha256_of(m_image) },
        { "result", "PASS" },
        { "outcome", "done" },
        { "exit_code", 0 },
        { "reason", "" },
        { "tool_version", TEST_VELKORA_VERSION },
        { "dfu_util_version", dfu_util_under_test().version },
        { "operator", "Ana Ruiz" },
        { "work_order", "WO-1234" },
        { "lot", "L7,2" },
        { "image_proof", "embedded" },
        { "attempt", 1 },
    };
    // The bus address after the restart: the unit's as the station last saw it.
    QVERIFY(record.take(QStringLiteral("devnum")).toInt(-1) > 0);
    QCOMPARE(record, expected);

    const QStringList csv = QString::fromUtf8(read_file(run.filePath(QStringLiteral("units.csv"))))
                                .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(csv.size(), 2);
    QCOMPARE(csv.at(0),
             QStringLiteral("start,end,station,port,serial,otp_product_type,otp_product,"
                            "revision_before,revision_after,image_sha256,result,outcome,exit_code,"
                            "reason,duration_s,schema_version,record_id,slot,tool_version,"
                            "dfu_util_version,image_revision,operator,work_order,lot,image_proof,"
                            "devnum,attempt"));
    QVERIFY2(
        csv.at(1).contains(QStringLiteral(",bench 1,%1,%2,%3,Ana Ruiz,WO-1234,\"L7,2\",embedded,")
                               .arg(QStringLiteral(TEST_VELKORA_VERSION),
                                    dfu_util_under_test().version, m_newRevision)),
        qPrintable(csv.at(1)));
}

// An image the technician chose, raw or DfuSe (known by its content, not its name), is written
// and read back instead of the embedded one; its own revision is the one wanted, so the unit is
// then already current.
void tst_Flash::chosenImage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("proof");
    QTest::newRow("raw image, checksum file beside it") << "raw"
                                                        << "sha256-file";
    QTest::newRow("raw image, --image-sha256") << "raw-option"
                                               << "sha256-option";
    QTest::newRow("DfuSe file named .bin") << "dfuse"
                                           << "dfuse";
}

void tst_Flash::chosenImage()
{
    QFETCH(QString, kind);
    QFETCH(QString, proof);
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    const QString raw = run.filePath(QStringLiteral("chosen.raw"));
    const QString chosen = run.filePath(QStringLiteral("chosen.bin"));
    QVERIFY(make_fw_image({ "image", raw, "--revision", "2.9.0" }));
    const bool dfuse = kind == QLatin1String("dfuse");
    QVERIFY(dfuse ? make_fw_image({ "dfuse", chosen, "--input", raw }) : QFile::copy(raw, chosen));
    const QByteArray image = read_file(raw);
    QStringList chosen_image = { "--image", chosen };
    if (kind == QLatin1String("raw"))
        QVERIFY(write_file(chosen + QStringLiteral(".sha256"),
                           sha256_of(image).toLatin1() + "  chosen.bin\n"));
    if (kind == QLatin1String("raw-option"))
        chosen_image << QStringLiteral("--image-sha256") << sha256_of(image).toUpper();
    const QString records = run.filePath(QStringLiteral("units.jsonl"));
    VERIFY_RUN(run.run(QStringList { "--timeout", "5", "-v", "--record", records } + chosen_image)
                   == 0,
               run, run.outputText());
    QVERIFY(run.outputLines().contains(QStringLiteral("writing firmware 2.9.0")));
    QVERIFY(run.flashHolds(1, image));
    QVERIFY(!run.flashHolds(1, m_image));
    // Written from the work area, which is gone with the run.
    const QStringList writes = run.toolStarts(QStringLiteral("0x08000000:leave"));
    QCOMPARE(writes.size(), 1);
    QVERIFY(writes.constFirst().contains(QStringLiteral("chosen-firmware.bin")));
    QVERIFY(run.workAreas().isEmpty());

    VERIFY_RUN(run.run(QStringList { "--timeout", "5", "--record", records } + chosen_image) == 0,
               run, run.outputText());
    const QList<QJsonObject> recorded = run.records(QStringLiteral("units.jsonl"));
    QCOMPARE(recorded.size(), 2);
    for (const QJsonObject &record : recorded) {
        QCOMPARE(record.value(QStringLiteral("image_revision")).toString(),
                 QStringLiteral("2.9.0"));
        QCOMPARE(record.value(QStringLiteral("image_sha256")).toString(), sha256_of(image));
        QCOMPARE(record.value(QStringLiteral("image_proof")).toString(), proof);
        QCOMPARE(record.value(QStringLiteral("revision_after")).toString(),
                 QStringLiteral("2.9.0"));
    }
    QCOMPARE(recorded.at(0).value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    QCOMPARE(recorded.at(1).value(QStringLiteral("outcome")).toString(),
             QStringLiteral("already_current"));
}

// An image older than the unit's firmware is refused for that unit, and written only when
// asked for, told as the downgrade it is.
void tst_Flash::noDowngradeByMistake()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    QVERIFY(run.device(1, QStringLiteral("write-flash ") + work_path(firmware_bin)) == 0);
    const QString older = run.filePath(QStringLiteral("older.bin"));
    QVERIFY(make_fw_image({ "image", older, "--revision", "2.7.0" }));
    const QByteArray image = read_file(older);
    const QStringList chosen
        = { "--timeout", "5", "--image", older, "--image-sha256", sha256_of(image) };
    const QString records = run.filePath(QStringLiteral("units.jsonl"));

    QCOMPARE(run.run(chosen + QStringList { "--record", records }), 18);
    VERIFY_RUN(run.outputText().contains(
                   QStringLiteral("downgrade %1 -> 2.7.0 refused").arg(m_newRevision)),
               run, run.outputText());
    QVERIFY(!run.outputText().contains(QLatin1String("upgrade")));
    QVERIFY(run.flashHolds(1, m_image));
    QCOMPARE(run.toolStarts(QStringLiteral("0x08000000:leave")).size(), 0);
    QCOMPARE(run.records(QStringLiteral("units.jsonl")).constLast().value("outcome").toString(),
             QStringLiteral("downgrade_refused"));

    VERIFY_RUN(run.run(chosen + QStringList { "--allow-downgrade" }) == 0, run, run.outputText());
    VERIFY_RUN(
        run.outputLines().contains(QStringLiteral("downgrade %1 -> 2.7.0").arg(m_newRevision)), run,
        run.outputText());
    QVERIFY(run.flashHolds(1, image));
}

// Over a unit running 2.9.0, the image's revision is weighed as a version number: a
// pre-release is older, an equal number is current, and a text that is none is refused unless
// asked for; none of them is ever told as an upgrade.
void tst_Flash::revisionTextsGuarded_data()
{
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("written");

    QTest::newRow("pre-release refused")
        << "2.9.0-rc1" << QStringList() << 18 << "downgrade 2.9.0 -> 2.9.0-rc1 refused" << false;
    QTest::newRow("2.9 is current")
        << "2.9" << QStringList() << 0 << "already runs 2.9: reading back without writing" << true;
    QTest::newRow("no version number refused")
        << "abc" << QStringList() << 18 << "revisions 2.9.0 -> abc cannot be compared" << false;
    QTest::newRow("v3.0.0 refused") << "v3.0.0" << QStringList() << 18
                                    << "revisions 2.9.0 -> v3.0.0 cannot be compared" << false;
    QTest::newRow("incomparable, asked for")
        << "v3.0.0" << QStringList { "--allow-incomparable-revision" } << 0
        << "change of incomparable revisions 2.9.0 -> v3.0.0" << true;
    QTest::newRow("pre-release, the option for incomparable ones")
        << "2.9.0-rc1" << QStringList { "--allow-incomparable-revision" } << 18
        << "downgrade 2.9.0 -> 2.9.0-rc1 refused" << false;
}

void tst_Flash::revisionTextsGuarded()
{
    QFETCH(QString, revision);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, told);
    QFETCH(bool, written);
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    const QString current = run.filePath(QStringLiteral("current.bin"));
    QVERIFY(make_fw_image({ "image", current, "--revision", "2.9.0" }));
    QVERIFY(run.device(1, QStringLiteral("write-flash ") + current) == 0);
    const QString chosen = run.filePath(QStringLiteral("chosen.bin"));
    QVERIFY(make_fw_image({ "image", chosen, "--revision", revision }));
    const QByteArray image = read_file(chosen);

    QCOMPARE(run.run(QStringList { "--timeout", "5", "--image", chosen, "--image-sha256",
                                   sha256_of(image) }
                     + options),
             status);
    VERIFY_RUN(run.outputText().contains(told), run, run.outputText());
    QVERIFY2(!run.outputText().contains(QLatin1String("upgrade")), qPrintable(run.outputText()));
    QCOMPARE(run.flashHolds(1, image), written);
}

// A file that cannot be used is a usage error, told before any device is listed: nothing is
// written and nothing recorded.
void tst_Flash::refusedBeforeAnyDevice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("image for another product") << QStringList { "--image", "other.bin" }
                                               << "other.bin: it is firmware for K7 (43), not V3S";
    QTest::newRow("DfuSe file with a bad CRC")
        << QStringList { "--image", "damaged.dfu" }
        << "damaged.dfu: not a usable DfuSe file: its CRC does not match";
    QTest::newRow("image too large for the flash")
        << QStringList { "--image", "large.bin" }
        << "large.bin: 1048577 bytes do not fit the flash (1048576 bytes)";
    QTest::newRow("no such image")
        << QStringList { "--image", "missing.bin" } << "cannot use the image";
    QTest::newRow("malformed slot names")
        << QStringList { "--slot-names", "slots.txt" } << "slots.txt: line 2: expected a USB port";
    QTest::newRow("no such slot names file")
        << QStringList { "--slot-names", "missing.txt" } << "cannot use the slot names in";
    QTest::newRow("NUL in the slot names")
        << QStringList { "--slot-names", "nul.txt" } << "nul.txt: line 2: holds a NUL byte";
    // None of these may block or read without end.
    QTest::newRow("FIFO as image") << QStringList { "--image", "input.fifo" }
                                   << "input.fifo: it is a FIFO, not a regular file";
    QTest::newRow("FIFO as slot names") << QStringList { "--slot-names", "input.fifo" }
                                        << "input.fifo: it is a FIFO, not a regular file";
    QTest::newRow("FIFO as record file") << QStringList { "--record", "input.fifo" }
                                         << "input.fifo: it is a FIFO, not a regular file";
    QTest::newRow("/dev/zero as image") << QStringList { "--image", "/dev/zero" }
                                        << "/dev/zero: it is a device, not a regular file";
    QTest::newRow("/dev/zero as slot names") << QStringList { "--slot-names", "/dev/zero" }
                                             << "/dev/zero: it is a device, not a regular file";
    QTest::newRow("/dev/null as record file") << QStringList { "--record", "/dev/null" }
                                              << "/dev/null: it is a device, not a regular file";
    QTest::newRow("directory as image")
        << QStringList { "--image", "/" } << "/: it is a directory, not a regular file";
    QTest::newRow("oversized slot names")
        << QStringList { "--slot-names", "huge.txt" } << "it is 65537 bytes, more than the 65536";
    // A raw image carries nothing that shows it whole: cut short, it still looks like firmware.
    QTest::newRow("raw image without its SHA-256")
        << QStringList { "--image", "good.bin" } << "(sha256sum ";
    QTest::newRow("raw image cut short, the whole's SHA-256 given")
        << QStringList { "--image", "cut.bin", "--image-sha256", "@whole" }
        << "cut.bin is not the one its SHA-256 (from --image-sha256) names";
    QTest::newRow("raw image cut short, the whole's checksum file beside it")
        << QStringList { "--image", "cutfile.bin" }
        << "cutfile.bin is not the one its SHA-256 (from ";
    QTest::newRow("checksum file not in sha256sum's form")
        << QStringList { "--image", "badsum.bin" }
        << "badsum.bin.sha256: line 1 is not in sha256sum's form";
    QTest::newRow("checksum file naming another file")
        << QStringList { "--image", "othersum.bin" } << "it names no file othersum.bin";
}

void tst_Flash::refusedBeforeAnyDevice()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    FlashRun run;
    QVERIFY(run.prepareDevices({ serial }));
    const QString good = run.filePath(QStringLiteral("good.bin"));
    QVERIFY(make_fw_image({ "image", good, "--revision", "2.9.0" }));
    QVERIFY(
        make_fw_image({ "image", run.filePath(QStringLiteral("other.bin")), "--product", "43" }));
    QVERIFY(
        make_fw_image({ "image", run.filePath(QStringLiteral("large.bin")), "--size", "1048577" }));
    const QString dfuse = run.filePath(QStringLiteral("good.dfu"));
    QVERIFY(make_fw_image({ "dfuse", dfuse, "--input", good }));
    // The last byte is the CRC's.
    QVERIFY(make_fw_image({ "flip", run.filePath(QStringLiteral("damaged.dfu")), "--input", dfuse,
                            "--offset", QString::number(QFileInfo(dfuse).size() - 1) }));
    QVERIFY(write_file(run.filePath(QStringLiteral("slots.txt")), "1-2.1 A\n1-2.2\n"));
    QVERIFY(write_file(run.filePath(QStringLiteral("nul.txt")),
                       QByteArray("1-2.1 A\n1-2.2 B\0C\n", 18)));
    QVERIFY(write_file(run.filePath(QStringLiteral("huge.txt")), QByteArray(65537, '#')));
    QCOMPARE(::mkfifo(QFile::encodeName(run.filePath(QStringLiteral("input.fifo"))), 0600), 0);
    const QByteArray whole = read_file(good);
    const QString whole_sha256 = sha256_of(whole);
    // Each cut short past the information block, which still names the product.
    for (const char *name : { "cut.bin", "cutfile.bin", "badsum.bin", "othersum.bin" })
        QVERIFY(write_file(run.filePath(QLatin1String(name)), whole.left(whole.size() / 2)));
    QVERIFY(write_file(run.filePath(QStringLiteral("cutfile.bin.sha256")),
                       whole_sha256.toLatin1() + "  dist/cutfile.bin\n"));
    QVERIFY(write_file(run.filePath(QStringLiteral("badsum.bin.sha256")), "cutfile.bin: OK\n"));
    QVERIFY(write_file(run.filePath(QStringLiteral("othersum.bin.sha256")),
                       whole_sha256.toLatin1() + " *good.bin\n"));
    for (QString &argument : arguments) {
        if (argument == QLatin1String("@whole"))
            argument = whole_sha256;
        else if (argument.contains(QLatin1Char('.')) && !argument.startsWith(QLatin1Char('/')))
            argument = run.filePath(argument);
    }

    const QString records = run.filePath(QStringLiteral("units.jsonl"));
    QElapsedTimer refused;
    refused.start();
    VERIFY_RUN(run.run(QStringList { "--timeout", "5", "--record", records } + arguments) == 2, run,
               QStringLiteral("exit status %1").arg(run.exitCode()));
    // At once: the program's own start-up is most of it.
    QVERIFY2(refused.elapsed() < 3000, qPrintable(QString::number(refused.elapsed())));
    VERIFY_RUN(run.errorText().startsWith(QStringLiteral("velkora-flash: "))
                   && run.errorText().contains(error),
               run, run.errorText());
    // Not even the wait for a device began.
    QCOMPARE(run.outputText(), QString());
    QVERIFY(!QFileInfo::exists(records));
    QVERIFY(run.flashHolds(1, read_file(FlashRun::simulatorImage(QStringLiteral("fw_older")))));
    const QString problem = run.cleanEndProblem(2);
    VERIFY_RUN(problem.isEmpty(), run, problem);
}

// --version needs neither a device nor a display: the program's version, the embedded
// firmware's revision and SHA-256, and the dfu-util it runs with that tool's own version line.
void tst_Flash::version()
{
    FlashRun run;
    run.setEnv(QStringLiteral("DISPLAY"), QString());
    VERIFY_RUN(run.run({ "--version" }) == 0, run, run.errorText());
    const QStringList lines = run.outputLines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("velkora-flash " TEST_VELKORA_VERSION));
    QCOMPARE(lines.at(1),
             QStringLiteral("firmware %1 (embedded), SHA-256 %2")
                 .arg(m_newRevision, sha256_of(m_image)));
    const QRegularExpression tool(
        QStringLiteral("^dfu-util %1, run as (/\\S+) \\(embedded, extracted for each run\\)$")
            .arg(QRegularExpression::escape(dfu_util_under_test().version)));
    VERIFY_RUN(tool.match(lines.at(2)).hasMatch(), run, lines.at(2));
    QCOMPARE(run.errorText(), QString());
    QVERIFY(run.workAreas().isEmpty());
}

// A unit that cannot be opened is named by dfu-util only by its bus address; sysfs gives its
// port, so its line, JSON line and record carry the port and the slot's label, in the one-shot
// run and at a station. Without an answer from sysfs the port is unknown, and said to be.
void tst_Flash::accessDeniedNamesItsPort_data()
{
    QTest::addColumn<QStringList>("sysfs");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("slot");
    // The emulated unit is at 1-2.1, bus address 23; a hub and another bootloader beside it.
    QTest::newRow("its address in sysfs")
        << QStringList { "usb1 1 1d6b 0002", "1-2 2 05e3 0610", "1-2.1 23 0483 df11",
                         "1-2.2 24 0483 df11" }
        << "1-2.1"
        << "bench 1";
    QTest::newRow("no sysfs") << QStringList() << QString() << QString();
}

void tst_Flash::accessDeniedNamesItsPort()
{
    QFETCH(QStringList, sysfs);
    QFETCH(QString, port);
    QFETCH(QString, slot);
    const QString shown = slot.isEmpty() ? QStringLiteral("(port unknown)") : slot;
    FlashRun one_shot;
    FlashRun station;
    const QString slot_file = one_shot.filePath(QStringLiteral("slots.txt"));
    QVERIFY(write_file(slot_file, "1-2.1 bench 1\n"));
    for (FlashRun *run : { &one_shot, &station }) {
        QVERIFY(run->prepareDevices({ serial }));
        QCOMPARE(run->device(1, QStringLiteral("address 23")), 0);
        QCOMPARE(run->device(1, QStringLiteral("access deny")), 0);
        const QString root = run->filePath(QStringLiteral("sys/bus/usb/devices"));
        QVERIFY(make_usb_sysfs(root, sysfs));
        run->setEnv(QStringLiteral("VELKORA_TEST_USB_SYSFS"), root);
    }
    const QString records = QStringLiteral("records.jsonl");
    QVERIFY(one_shot.start({ "--json", "--timeout", "5", "--slot-names", slot_file, "--record",
                             one_shot.filePath(records) }));
    QVERIFY(station.start(
        { "--station", "--slot-names", slot_file, "--record", station.filePath(records) }));

    VERIFY_RUN(one_shot.waitForEnd(30000) && one_shot.exitCode() == 6, one_shot, QString());
    const QJsonObject line = one_shot.jsonLines().constLast();
    VERIFY_RUN(station.waitFor([&] { return !station.records(records).isEmpty(); }, 30000), station,
               QString());
    station.sendSignal(SIGTERM);
    VERIFY_RUN(station.waitForEnd(30000), station, QString());
    const QString problem = station.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), station, problem);
    const QStringList failed = station.outputLines().filter(QRegularExpression("^FAIL "));
    QCOMPARE(failed.size(), 1);
    VERIFY_RUN(failed.constFirst().startsWith(
                   QStringLiteral("FAIL %1 serial -: access_denied: ").arg(shown)),
               station, failed.constFirst());
    QCOMPARE(failed.constFirst().contains(QStringLiteral("port unknown")), port.isEmpty());

    for (const QJsonObject &told :
         { line, one_shot.records(records).value(0), station.records(records).value(0) }) {
        QCOMPARE(told.value(QStringLiteral("outcome")).toString(), QStringLiteral("access_denied"));
        QCOMPARE(told.value(QStringLiteral("port")).toString(), port);
        QCOMPARE(told.value(QStringLiteral("slot")).toString(), slot);
        QCOMPARE(told.value(QStringLiteral("devnum")).toInt(), 23);
        QCOMPARE(
            told.value(QStringLiteral("reason"))
                .toString()
                .contains(QStringLiteral("port unknown (no single bootloader at bus address 23")),
            port.isEmpty());
    }
    QCOMPARE(one_shot.records(records).size(), 1);
    QCOMPARE(station.records(records).size(), 1);
}

// Every way a unit's service ends, told three times: on the unit's line (plain and JSON), in its
// record, and in the run's end (the exit status; a station's closing summary). The three agree
// on the outcome, on the exit status (a one-shot record's exit_code is the status the run gives)
// and on whether the unit counts as passed. Each row runs the plain and the JSON run side by side.
void tst_Flash::addEndings(bool station)
{
    QTest::addColumn<bool>("station");
    QTest::addColumn<QStringList>("setup");
    // "older image", "stop" (SIGTERM during the write), "full disk" (for the whole run), "full
    // disk, freed" (until the unit's line), "reader leaves during the write" or "reader leaves at
    // the unit's line" (a closed pipe).
    QTest::addColumn<QString>("provoke");
    // The unit's outcome as its line tells it.
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("recorded");

    const QString half = QString::number(m_image.size() / 2048 / 2);
    const QStringList none;
    // The rows of one kind of run: the one-shot's or the station's.
    const auto row = [station](const char *name, bool at_station, const QStringList &setup,
                               const QString &provoke, const QString &outcome, int status,
                               bool recorded) {
        if (at_station == station)
            QTest::newRow(name) << at_station << setup << provoke << outcome << status << recorded;
    };
    // clang-format off
    row("pass",                 false, none, "", "done", 0, true);
    row("already current",      false, { "write-flash @fw_current" }, "", "already_current", 0, true);
    row("wrong product",        false, { "write-otp @otp_43" }, "", "wrong_product", 5, true);
    row("access denied",        false, { "access deny" }, "", "access_denied", 6, true);
    row("busy",                 false, { "access busy" }, "", "busy", 12, true);
    row("write failed",         false, { "fault flash-write error " + half }, "", "write_failed", 7, true);
    row("read-back fails",      false, { "fault flash-read error " + half + " -1" }, "", "not_checked", 17, true);
    row("identification fails", false, { "fault otp-read error -1 -1" }, "", "device_error", 10, true);
    row("downgrade refused",    false, { "write-flash " + work_path(firmware_bin) }, "older image",
        "downgrade_refused", 18, true);
    row("full disk",            false, none, "full disk", "record_failed", 15, false);
    row("closed pipe during the write", false, none, "reader leaves during the write", "interrupted", 13, true);
    row("closed pipe at the unit's line", false, none, "reader leaves at the unit's line", "done", 0, true);
    row("stop during the write", false, none, "stop", "interrupted", 130, true);
    // A station's status is its own: 0 with failed units, 15 while records wait, 130 for a
    // unit cut short.
    row("station: pass",        true, none, "", "done", 0, true);
    row("station: write failed", true, { "fault flash-write error " + half }, "", "write_failed", 0, true);
    row("station: full disk, freed", true, none, "full disk, freed", "done", 0, true);
    row("station: full disk to the end", true, none, "full disk", "done", 15, false);
    row("station: stop during the write", true, none, "stop", "interrupted", 130, true);
    // clang-format on
}

void tst_Flash::everyEndingAgrees()
{
    QFETCH(bool, station);
    QFETCH(QStringList, setup);
    QFETCH(QString, provoke);
    QFETCH(QString, outcome);
    QFETCH(int, status);
    QFETCH(bool, recorded);

    const QString records = QStringLiteral("records.jsonl");
    const QString full = QStringLiteral("disk-full");
    const bool pipe = provoke.startsWith(QLatin1String("reader leaves"));
    const bool at_line = provoke == QLatin1String("reader leaves at the unit's line");
    FlashRun plain_run;
    FlashRun json_run;
    // Only the plain run's lines are counted well enough to cut it at the unit's line.
    const QList<FlashRun *> runs
        = at_line ? QList<FlashRun *> { &plain_run } : QList<FlashRun *> { &plain_run, &json_run };
    for (FlashRun *run : runs) {
        const bool json = run == &json_run;
        QVERIFY(run->prepareDevices({ serial }));
        for (const QString &command : setup)
            QCOMPARE(run->device(1, command), 0);
        QStringList arguments { "--record", run->filePath(records) };
        if (json)
            arguments << QStringLiteral("--json");
        arguments << (station ? QStringList { "--station" } : QStringList { "--timeout", "5" });
        // The log tells when the write has begun, whatever standard output shows.
        if (provoke == QLatin1String("stop"))
            arguments << QStringLiteral("-v");
        if (provoke == QLatin1String("older image")) {
            const QString older = run->filePath(QStringLiteral("older.bin"));
            QVERIFY(make_fw_image({ "image", older, "--revision", "2.7.0" }));
            arguments << QStringList { "--image", older, "--image-sha256",
                                       sha256_of(read_file(older)) };
        }
        if (provoke.startsWith(QLatin1String("full disk"))) {
            QVERIFY(write_file(run->filePath(full), QByteArray()));
            run->setEnv(QStringLiteral("VELKORA_TEST_DISK_FULL_WHILE"), run->filePath(full));
        }
        if (provoke == QLatin1String("stop")
            || provoke == QLatin1String("reader leaves during the write"))
            QCOMPARE(run->device(1, QStringLiteral("timing realistic")), 0);
        if (pipe) {
            // The reader takes the lines up to the write's (plain: "writing firmware"; JSON: a
            // few progress lines), or up to the one before the unit's, and leaves.
            const int lines = at_line ? 8 : json ? 8 : 5;
            const QString command = QStringLiteral("\"$0\" \"$@\" | head -n %1 > \"%2\"; "
                                                   "exit ${PIPESTATUS[0]}")
                                        .arg(lines)
                                        .arg(run->filePath(QStringLiteral("read.txt")));
            QVERIFY(run->startProgram(QStringLiteral("/bin/bash"),
                                      QStringList { "-c", command, FlashRun::flashPath() }
                                          + arguments));
        } else {
            QVERIFY(run->start(arguments));
        }
    }

    const auto unit_lines = [](FlashRun *run) {
        QList<QJsonObject> found;
        for (const QJsonObject &line : run->jsonLines()) {
            if (line.value(QStringLiteral("step")).toString() == QLatin1String("result"))
                found << line;
        }
        return found;
    };
    const auto told_lines = [](FlashRun *run) {
        return run->outputLines().filter(QRegularExpression(QStringLiteral("^(PASS|FAIL)[ ,]")));
    };
    const auto told = [&](FlashRun *run) {
        return run == &json_run ? !unit_lines(run).isEmpty() : !told_lines(run).isEmpty();
    };
    if (provoke == QLatin1String("stop")) {
        for (FlashRun *run : runs)
            VERIFY_RUN(
                run->waitFor(
                    [&] { return !run->toolStarts(QStringLiteral("0x08000000:leave")).isEmpty(); },
                    60000)
                    && run->waitForToolProcess(5000),
                *run, QStringLiteral("no write seen"));
        // Well into the write, which takes seconds.
        QThread::msleep(1000);
        for (FlashRun *run : runs)
            run->sendSignal(SIGTERM);
    } else if (station) {
        for (FlashRun *run : runs) {
            VERIFY_RUN(run->waitFor([&] { return told(run); }, 60000), *run, QString());
            if (provoke == QLatin1String("full disk, freed")) {
                QVERIFY(QFile::remove(run->filePath(full)));
                VERIFY_RUN(run->waitFor([&] { return !run->records(records).isEmpty(); }, 30000),
                           *run, QString());
            }
            run->sendSignal(SIGTERM);
        }
    }

    for (FlashRun *run : runs) {
        const bool json = run == &json_run;
        const QString style = json ? QStringLiteral("JSON: ") : QStringLiteral("plain: ");
        VERIFY_RUN(run->waitForEnd(90000) && run->exitedNormally(), *run, style + "no end");
        VERIFY_RUN(run->exitCode() == status, *run,
                   style + QStringLiteral("exit status %1").arg(run->exitCode()));
        const QString problem = run->cleanEndProblem(status);
        VERIFY_RUN(problem.isEmpty(), *run, style + problem);

        const bool pass
            = outcome == QLatin1String("done") || outcome == QLatin1String("already_current");
        const QString result = pass ? QStringLiteral("PASS") : QStringLiteral("FAIL");
        // A station's unit keeps its own status on its line and record; a one-shot run's is the
        // run's.
        const int unit_status = station ? exit_status_of(outcome) : status;
        const QList<QJsonObject> recorded_units = run->records(records);
        VERIFY_RUN(recorded_units.size() == (recorded ? 1 : 0), *run,
                   style + QStringLiteral("%1 records").arg(recorded_units.size()));
        if (recorded) {
            const QJsonObject record = recorded_units.constFirst();
            QCOMPARE(record.value(QStringLiteral("outcome")).toString(), outcome);
            QCOMPARE(record.value(QStringLiteral("result")).toString(), result);
            QCOMPARE(record.value(QStringLiteral("exit_code")).toInt(-1), unit_status);
        }

        // The reader who left never got the unit's line.
        if (pipe) {
            const QString read = QString::fromUtf8(read_file(run->filePath("read.txt")));
            VERIFY_RUN(!read.isEmpty()
                           && !read.contains(QRegularExpression(
                               QStringLiteral("^(PASS|FAIL) |\"step\":\"result\""),
                               QRegularExpression::MultilineOption)),
                       *run, read);
            continue;
        }
        const bool waiting = provoke.startsWith(QLatin1String("full disk")) && station;
        if (json) {
            const QList<QJsonObject> lines = unit_lines(run);
            QCOMPARE(lines.size(), 1);
            const QJsonObject line = lines.constFirst();
            QCOMPARE(line.value(QStringLiteral("outcome")).toString(), outcome);
            QCOMPARE(line.value(QStringLiteral("result")).toString(), result);
            QCOMPARE(line.value(QStringLiteral("exit_code")).toInt(-1), unit_status);
            QCOMPARE(line.value(QStringLiteral("record_waiting")).toBool(), waiting);
            if (recorded)
                QCOMPARE(line.value(QStringLiteral("record_id")),
                         recorded_units.constFirst().value(QStringLiteral("record_id")));
        } else {
            const QStringList lines = told_lines(run);
            QCOMPARE(lines.size(), 1);
            const QString line = lines.constFirst();
            VERIFY_RUN(
                line.startsWith(
                    result + (waiting ? QStringLiteral(", record waiting ") : QStringLiteral(" "))),
                *run, line);
            const QString said = outcome == QLatin1String("done")
                ? QStringLiteral(", written and read back equal")
                : outcome == QLatin1String("already_current")
                ? QStringLiteral(" already current, read back equal")
                : QStringLiteral(": %1: ").arg(outcome);
            VERIFY_RUN(line.contains(said), *run, line);
        }
        if (!station) {
            // A one-shot run's end is its unit's: it passed exactly when the run exits with 0.
            QCOMPARE(status == 0, pass);
            continue;
        }
        // The closing summary counts the unit as its line told it.
        const int passed = outcome == QLatin1String("done") ? 1 : 0;
        const int current = outcome == QLatin1String("already_current") ? 1 : 0;
        const int interrupted = outcome == QLatin1String("interrupted") ? 1 : 0;
        const int failed = 1 - passed - current - interrupted;
        if (json) {
            const QJsonObject summary = run->jsonLines().constLast();
            QCOMPARE(summary.value(QStringLiteral("state")).toString(), QStringLiteral("stopped"));
            QCOMPARE(summary.value(QStringLiteral("outcomes")).toObject(),
                     QJsonObject({ { outcome, 1 } }));
            QCOMPARE(summary.value(QStringLiteral("passed")).toInt(-1), passed);
            QCOMPARE(summary.value(QStringLiteral("failed")).toInt(-1), failed);
            QCOMPARE(summary.value(QStringLiteral("interrupted")).toInt(-1), interrupted);
            QCOMPARE(summary.value(QStringLiteral("records_waiting")).toInt(-1), recorded ? 0 : 1);
        } else {
            const QString summary = run->outputLines().constLast();
            VERIFY_RUN(summary.contains(QStringLiteral("stopped: %1 passed, %2 already current, "
                                                       "%3 failed")
                                            .arg(passed)
                                            .arg(current)
                                            .arg(failed))
                           && summary.contains(QStringLiteral("(%1 1)").arg(outcome))
                           && summary.contains(QLatin1String("still waiting")) == !recorded,
                       *run, summary);
        }
    }
}

VELKORA_SHARDED_GUILESS_MAIN(tst_Flash)
#include "tst_flash.moc"
