// The engine's phases against Debian's dfu-util and the emulated bootloader, in-process: each
// phase returns what really happened to the device. And the one table of policy. The version
// matrix runs the identification and the write again with older dfu-util releases.

#include "device/dfutool.h"
#include "device/toolrunner.h"
#include "device/workarea.h"
#include "engine/policy.h"
#include "engine/stopflag.h"
#include "engine/unitengine.h"
#include "info/otpinfo.h"
#include "support/apprun.h"
#include "support/dfuutil.h"
#include "support/files.h"
#include "support/simulatorsession.h"
#include "support/threadjoin.h"
#include "window/resources.h"

#include <QtTest>

#include <memory>

namespace {

// prepare() gives this serial number to the emulated unit, and the cases name the unit by it. A
// row that passes another one asks for a unit that is not at the port.
const QString serial = QStringLiteral("3276375E3231");
const QString port = QStringLiteral("1-2.1");
// The emulated device 1 as identified: its listing (bus address 4 + 1) and its OTP record.
const ListedDevice identified { port, serial, 4, 5 };

// The record comes from the same otp_132 image that prepare() writes to the unit, so the expected
// identity and the unit agree until a setup line changes the unit's side, as the otp_43 row does.
OtpInfo identified_otp()
{
    return read_otp_info(SimulatorSession::image_path(QStringLiteral("otp_132")));
}

// The emulated bootloader for the dfu-util children of this process, as long as it lives.
class Emulator {
public:
    // Child processes inherit these variables. The dynamic loader reads LD_LIBRARY_PATH when a
    // program starts, so the libraries this process has already loaded stay as they are. m_run is
    // a member and therefore exists before this body asks it for the state path.
    Emulator()
    {
        qputenv("LD_LIBRARY_PATH", AppRun::emulatorLibraryDir().toLocal8Bit());
        qputenv("VELKORA_USBEMU_STATE", m_run.emulatorState().toLocal8Bit());
    }
    // The variables are removed, not set back to earlier values. Two Emulator objects must
    // therefore not overlap: the end of one would take the variables away from the other.
    ~Emulator()
    {
        qunsetenv("LD_LIBRARY_PATH");
        qunsetenv("VELKORA_USBEMU_STATE");
    }
    // The chain stops at the first command that fails. Setup lines run after it and can override
    // it, as "leave-time -1" replaces the 300. The flash starts with fw_older, so a write that
    // never happened is told from one that did.
    bool prepare()
    {
        return ctl({ "init", serial }) == 0 && ctl({ "leave-time", "300" }) == 0
            && ctl({ "write-otp", SimulatorSession::image_path(QStringLiteral("otp_132")) }) == 0
            && ctl({ "write-flash", SimulatorSession::image_path(QStringLiteral("fw_older")) })
            == 0;
    }
    int ctl(const QStringList &arguments) { return m_run.ctl(arguments); }
    // Runs a setup line of the table: words separated by blanks.
    bool setup(const QString &line)
    {
        // An empty line succeeds without running anything. Otherwise every blank separates, so
        // "fault flash-write error 40" becomes four arguments, and no single argument may contain
        // a blank.
        return line.isEmpty() || ctl(line.split(QLatin1Char(' '))) == 0;
    }
    QString path(const QString &name) const { return m_run.filePath(name); }

private:
    AppRun m_run;
};

} // namespace

// QtTest runs the private slots in the order of their declaration and calls a test once for each
// row of its _data function. The device tests build a new Emulator in each call, so a fault or a
// detached unit does not reach the next row.
class tst_Engine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void policy_data();
    void policy();
    void identify_data();
    void identify();
    void workFolderUnusable();
    void write_data();
    void write();
    void failedWriteWithAStopPending();
    void restart_data();
    void restart();
    void readBack_data();
    void readBack();

private:
    // The image comes from the work folder that initTestCase() fills, while the files the engine
    // produces go to the emulator's own run folder, apart for each row.
    UnitEngine engine(const Emulator &emulator) const
    {
        return UnitEngine({ work_path(firmware_bin), emulator.path(QStringLiteral("otp.bin")),
                            emulator.path(QStringLiteral("fwinfo.bin")),
                            emulator.path(QStringLiteral("readback.bin")) },
                          m_stop);
    }
    // No test requests this flag. The test that needs a stop makes its own, because a request here
    // would carry over into the tests after it.
    StopFlag m_stop;
    // The dfu-util under test, by its own path, for every command of this test.
    DfuTool m_tool;
    // Made only once m_tool has its commands, hence the pointer. It is declared after m_tool, so
    // it is also destroyed before it.
    std::unique_ptr<ToolScope> m_installed;
};

void tst_Engine::initTestCase()
{
    init_resources();
    // The loader passes over a library directory without the file in silence and takes the
    // system's libusb, and dfu-util would then look at the real USB bus. A missing emulator must
    // fail here instead.
    QVERIFY(QFile::exists(AppRun::emulatorLibraryDir() + QStringLiteral("/libusb-1.0.so.0")));
    QVERIFY(extract_payload({ firmware_bin }, true));
    // Without a tool directory the commands name the program itself: the dfu-util under test.
    const DfuUtilUnderTest &tool = dfu_util_under_test();
    QVERIFY2(tool.problem.isEmpty(), qPrintable(tool.problem));
    // Only the program is replaced; each command keeps its standard arguments, so the tests run
    // the same command lines as the standard set.
    for (auto command = DfuTool::standard_commands().cbegin();
         command != DfuTool::standard_commands().cend(); ++command)
        m_tool.set_command(command.key(), { tool.executable, command.value().arguments });
    m_installed = std::make_unique<ToolScope>(m_tool);
}

void tst_Engine::cleanupTestCase()
{
    // Resetting an empty pointer does nothing, so this also holds when initTestCase() failed
    // before it made the scope.
    m_installed.reset();
}

// What the table causes, whatever its rows say: every situation is decided once for each
// front-end, and no decision breaks a rule of the house.
void tst_Engine::policy_data()
{
    // The number selects the case in policy(). A number without a case there would pass unnoticed,
    // because holds starts as true.
    QTest::addColumn<int>("rule");
    QTest::newRow("one decision for each situation and front-end") << 0;
    QTest::newRow("never written: a unit not known to be ours") << 1;
    QTest::newRow("the window writes only on a click") << 2;
    QTest::newRow("unattended, nothing waits for a click") << 3;
    QTest::newRow("a write is checked before anything is said of it") << 4;
    QTest::newRow("a downgrade is not written unattended") << 5;
    QTest::newRow("only --force writes a current unit") << 6;
    QTest::newRow("a failure is offered again in the window, not retried unattended") << 7;
}

void tst_Engine::policy()
{
    QFETCH(int, rule);
    // Written out by hand: a new front-end is checked only once it is added here.
    const Front fronts[] = { Front::window, Front::one_shot, Front::forced, Front::station };
    // An offer counts as a write, since one click is all that separates them. Rules 1 and 5 thus
    // forbid even offering.
    const auto writes
        = [](Action action) { return action == Action::write || action == Action::offer_write; };
    const auto after_failure = [](Situation situation) {
        return situation == Situation::write_failed || situation == Situation::written_but_differs
            || situation == Situation::check_failed;
    };
    // Situations are made by casting the numbers from 0 up to downgrade. The enumerators must stay
    // contiguous with downgrade the last, or a situation is left out of every rule.
    for (int s = 0; s <= int(Situation::downgrade); ++s) {
        const Situation situation = Situation(s);
        for (Front front : fronts) {
            const Action action = decide(situation, front);
            const bool window = front == Front::window;
            bool holds = true;
            switch (rule) {
            case 0: {
                int rows = 0;
                // Each match adds 1, so both a missing row (0) and a duplicate (2 or more) fail.
                // This case looks at the table itself, not at what decide() made of it.
                for (const PolicyRow &row : policy_table())
                    rows += row.situation == situation && row.front == front;
                holds = rows == 1;
                break;
            }
            case 1:
                // The rules are written as "not the premise, or the conclusion": a pair the rule
                // does not concern holds at once.
                holds = !writes(action)
                    || (situation != Situation::not_identified
                        && situation != Situation::other_product
                        && situation != Situation::blank_otp);
                break;
            case 2:
                holds = !window || action != Action::write;
                break;
            case 3:
                holds = window || (action != Action::offer_write && action != Action::offer_check);
                break;
            case 4:
                holds = situation != Situation::written || action == Action::compare_first;
                break;
            case 5:
                holds = window || situation != Situation::downgrade || !writes(action);
                break;
            case 6:
                // Comparing the two truths checks both directions: the forced front-end must
                // write, and the others must not. An offer_write in the window still holds,
                // because it is not Action::write and the window is not forced: false equals
                // false.
                holds = situation != Situation::revision_current
                    || (action == Action::write) == (front == Front::forced);
                break;
            case 7:
                // The window must offer a write or a check; the other front-ends, the forced one
                // included, must report the failure and nothing else.
                holds = !after_failure(situation)
                    || (window ? action == Action::offer_write || action == Action::offer_check
                               : action == Action::report_failure);
                break;
            }
            // The first broken pair ends the row, and the message names its situation, front-end
            // and action.
            QVERIFY2(holds,
                     qPrintable(QStringLiteral("%1 in front-end %2: %3")
                                    .arg(name_of(situation))
                                    .arg(int(front))
                                    .arg(name_of(action))));
        }
    }
}

void tst_Engine::identify_data()
{
    // Each row is a setup line applied after prepare() and the result name that name_of() must
    // give.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("result");
    QTest::newRow("identified") << QString() << "ok";
    QTest::newRow("access denied") << "access deny"
                                   << "access_denied";
    QTest::newRow("busy") << "access busy"
                          << "busy";
    QTest::newRow("OTP read fails") << "fault otp-read error -1 -1"
                                    << "tool_failed";
    QTest::newRow("gone") << "detach"
                          << "no_device";
}

void tst_Engine::identify()
{
    QFETCH(QString, setup);
    QFETCH(QString, result);
    Emulator emulator;
    QVERIFY(emulator.prepare());
    QVERIFY(emulator.setup(setup));
    DeviceInfo info;
    const PhaseOutcome identified = engine(emulator).identify({ port, QString() }, info);
    QCOMPARE(name_of(identified.result), result);
    // Type 132 is what the otp_132 image from prepare() holds. A failure must bring a reason,
    // since that text is what can be told of it.
    if (identified.ok()) {
        QVERIFY(info.valid);
        QCOMPARE(int(info.device_type), 132);
    } else {
        QVERIFY(!identified.reason.isEmpty());
    }
}

// A read-back the tool cannot create, or an image it cannot open, is the PC's problem: told as
// such, never as the device's.
void tst_Engine::workFolderUnusable()
{
    Emulator emulator;
    QVERIFY(emulator.prepare());
    // This folder is never created, so every path below it fails to open while the emulated unit
    // itself is in order. Nothing on the device's side can then explain the failure.
    const QString gone = emulator.path(QStringLiteral("gone"));
    const UnitEngine unusable(
        { gone + QStringLiteral("/firmware.bin"), gone + QStringLiteral("/otp.bin"),
          gone + QStringLiteral("/fwinfo.bin"), gone + QStringLiteral("/readback.bin") },
        m_stop);
    DeviceInfo info;
    const PhaseOutcome identified = unusable.identify({ port, QString() }, info);
    QCOMPARE(name_of(identified.result), QStringLiteral("tool_not_runnable"));
    QVERIFY2(identified.reason.startsWith(QLatin1String("the work folder on this PC")),
             qPrintable(identified.reason));
    const PhaseOutcome written = unusable.write({ port, serial, 4, 5 }, identified_otp());
    QVERIFY2(name_of(written.result) == QLatin1String("tool_not_runnable"),
             qPrintable(written.reason));
}

void tst_Engine::write_data()
{
    QTest::addColumn<QString>("setup");
    // In the rows below, serial is the file's constant; only the exchanged unit's row passes
    // another number.
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("result");
    // Whether the image is in the flash afterwards.
    QTest::addColumn<bool>("written");
    QTest::newRow("written") << QString() << serial << "ok" << true;
    QTest::newRow("fails half-way")
        << "fault flash-write error 40" << serial << "write_failed" << false;
    QTest::newRow("device lost half-way")
        << "fault flash-write vanish 40" << serial << "device_lost" << false;
    QTest::newRow("leave without a reply: written, the read-back decides")
        << "fault leave vanish" << serial << "ok" << true;
    QTest::newRow("busy") << "access busy" << serial << "busy" << false;
    QTest::newRow("exchanged before the write") << QString() << "336032683536"
                                                << "device_changed" << false;
    // Swapped for another unit with the same serial number: a new bus address, or another
    // product in the same place.
    QTest::newRow("same serial, new bus address")
        << "address 9" << serial << "device_changed" << false;
    QTest::newRow("same serial, another product")
        << QStringLiteral("write-otp ") + SimulatorSession::image_path(QStringLiteral("otp_43"))
        << serial << "device_changed" << false;
    QTest::newRow("gone before the write") << "detach" << serial << "no_device" << false;
}

void tst_Engine::write()
{
    QFETCH(QString, setup);
    // Hides the file's constant of the same name: the listing handed to write() carries the row's
    // serial number.
    QFETCH(QString, serial);
    QFETCH(QString, result);
    QFETCH(bool, written);
    Emulator emulator;
    QVERIFY(emulator.prepare());
    QVERIFY(emulator.setup(setup));
    const PhaseOutcome outcome = engine(emulator).write({ port, serial, 4, 5 }, identified_otp());
    QVERIFY2(name_of(outcome.result) == result, qPrintable(outcome.reason));
    // Brings back a unit that the row detached or let vanish, before its flash is read. It runs
    // for every row, so it must succeed for a unit still present too.
    QVERIFY(emulator.setup(QStringLiteral("attach")));
    const QString flash = emulator.path(QStringLiteral("flash.bin"));
    const QByteArray image = read_file(work_path(firmware_bin));
    // Reads exactly as many bytes as the image has. Byte arrays of different length are never
    // equal, so a longer read would fail even after a good write.
    QCOMPARE(emulator.ctl({ "read-flash", flash, QString::number(image.size()) }), 0);
    // Checked both ways: where written is false, the flash must differ from the image, which also
    // holds for an untouched fw_older.
    QCOMPARE(read_file(flash) == image, written);
}

// A stop pending when the write fails cuts the listing that would tell a lost device: the
// failure is told as a failed write, never as a device that went away.
void tst_Engine::failedWriteWithAStopPending()
{
    Emulator emulator;
    QVERIFY(emulator.prepare());
    QVERIFY(emulator.setup(QStringLiteral("fault flash-write error 40")));
    // Slow enough that the stop comes while the tool writes.
    QVERIFY(emulator.setup(QStringLiteral("timing realistic")));
    StopFlag stop;
    const UnitEngine unit({ work_path(firmware_bin), emulator.path(QStringLiteral("otp.bin")),
                            emulator.path(QStringLiteral("fwinfo.bin")),
                            emulator.path(QStringLiteral("readback.bin")) },
                          stop);
    PhaseOutcome written;
    // The lambda holds references to locals of this test, and written is set in the other thread.
    // It may be read only after the join.
    QThread *writer = QThread::create([&] { written = unit.write(identified, identified_otp()); });
    writer->start();
    QTest::qWait(300);
    // The engine was given the flag, while the interruption is seen by code that asks the thread
    // it runs in. Both are raised, so the stop is pending in either way when the write fails.
    stop.request();
    writer->requestInterruption();
    QVERIFY(join_thread(writer, 30000));
    // Only after the join: destroying a QThread that still runs ends the program.
    delete writer;
    QVERIFY2(written.result == PhaseResult::write_failed,
             qPrintable(name_of(written.result) + QStringLiteral(": ") + written.reason));
}

void tst_Engine::restart_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("result");
    QTest::newRow("back") << QString() << "ok";
    QTest::newRow("never back") << "leave-time -1"
                                << "not_back";
}

void tst_Engine::restart()
{
    QFETCH(QString, setup);
    QFETCH(QString, result);
    Emulator emulator;
    QVERIFY(emulator.prepare());
    QVERIFY(emulator.setup(setup));
    const UnitEngine unit = engine(emulator);
    // The wait needs a unit that has just been written. The write must succeed in both rows, since
    // a unit that stays away afterwards is a matter for await_restart().
    QVERIFY(unit.write(identified, identified_otp()).ok());
    ListedDevice returned;
    const PhaseOutcome restarted
        = unit.await_restart({ port, serial, 4 }, RestartTimes { 2000, 3000, 100 }, &returned);
    QCOMPARE(name_of(restarted.result), result);
    if (restarted.ok())
        QCOMPARE(returned.serial, serial);
}

void tst_Engine::readBack_data()
{
    // The word "image" stands for the extracted firmware; any other value names one of the
    // simulator's images.
    QTest::addColumn<QString>("flash");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("result");
    QTest::newRow("equal") << "image" << QString() << "ok";
    QTest::newRow("differs") << "fw_older" << QString() << "differs";
    QTest::newRow("read fails") << "image"
                                << "fault flash-read error 3 -1"
                                << "not_read";
    QTest::newRow("busy") << "image"
                          << "access busy"
                          << "busy";
    QTest::newRow("gone") << "image"
                          << "detach"
                          << "no_device";
}

void tst_Engine::readBack()
{
    QFETCH(QString, flash);
    QFETCH(QString, setup);
    QFETCH(QString, result);
    Emulator emulator;
    QVERIFY(emulator.prepare());
    const QString contents = flash == QLatin1String("image") ? work_path(firmware_bin)
                                                             : SimulatorSession::image_path(flash);
    // Replaces the fw_older from prepare(). It comes before the setup line, which may make the
    // unit busy or detach it.
    QCOMPARE(emulator.ctl({ "write-flash", contents }), 0);
    QVERIFY(emulator.setup(setup));
    // A Qt message handler is a plain function pointer, so the lambda can capture nothing and
    // needs a static list. The list outlives the row and is therefore cleared each time.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { logged << text; });
    const PhaseOutcome compared = engine(emulator).read_back({ port, serial });
    // Put back before the checks, because a failed check returns at once and would leave the
    // handler in place, swallowing later messages.
    qInstallMessageHandler(previous);
    QVERIFY2(name_of(compared.result) == result, qPrintable(compared.reason));
    // A difference is told only after a comparison found one.
    QCOMPARE(logged.contains(QStringLiteral("Uploaded FW does not match")), result == "differs");
}

// Runs with a QCoreApplication, so these tests need no display, yet there is an event loop for the
// waits.
QTEST_GUILESS_MAIN(tst_Engine)
#include "tst_engine.moc"
