// The Windows side of each platform seam, run under Wine: the child process (with this program
// as the child), the disk flush of records, the machine lock, the work area's owner, the
// elevated run and the driver query.

#include "device/childprocess.h"
#include "device/dfutool.h"
#include "device/driverquery.h"
#include "device/elevatedrun.h"
#include "device/machinelock.h"
#include "device/scriptshell.h"
#include "device/workareaowner.h"
#include "records/diskfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <windows.h>

class tst_WindowsPlatform : public QObject {
    Q_OBJECT

private slots:
    void childEnds_data();
    void childEnds();
    void cancelKillsChild();
    void nameIsCompletedWithExe();
    void diskFileIsBytes();
    void secondLockIsRefused();
    void ownerOfEndedProcessIsGone();
    void bashOfGitIsFound_data();
    void bashOfGitIsFound();
    void elevatedRunGivesTheExitCode();
    void bootloaderIsNotListed();
    void workAreaFilesByTheirNames();
};

namespace {

// The temporary directory may lie under a name the ANSI code page cannot spell (qputenv's
// 8-bit text would lose it): the variable is set in UTF-16.
void set_variable(const QByteArray &name, const QString &value)
{
    _wputenv_s(QString::fromLatin1(name).toStdWString().c_str(), value.toStdWString().c_str());
}

// Needs a live QCoreApplication, which main creates before the slots run.
QString self()
{
    return QCoreApplication::applicationFilePath();
}

} // namespace

void tst_WindowsPlatform::childEnds_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("exit 74 with output") << "exit74" << 74 << QByteArray("line one\nline two\n");
    // The child dies from an exception here, and ChildProcess is expected to report that as -1
    // rather than as the exception code.
    QTest::newRow("crash is -1") << "crash" << -1 << QByteArray("before\n");
    // Blanks, inner quotes and a final backslash are the hard cases when arguments are joined into
    // one Windows command line: a backslash just before a closing quote would escape it. The
    // expected text ends in that backslash plus the line feed the child prints.
    QTest::newRow("argument with blanks and quotes")
        << "echo" << 0 << QByteArray("a \"quoted\" word\\\n");
}

void tst_WindowsPlatform::childEnds()
{
    QFETCH(QString, mode);
    QFETCH(int, exit_code);
    QFETCH(QByteArray, output);
    ChildProcess child;
    // The third argument goes along in each row, but only the echo mode prints it.
    QVERIFY2(
        child.start(self(),
                    { QStringLiteral("--child"), mode, QStringLiteral("a \"quoted\" word\\") }),
        qPrintable(child.errorString()));
    // Output may arrive in several pieces, so it is gathered here and compared once the child has
    // ended.
    QByteArray seen;
    QCOMPARE(child.wait(20000, {}, [&](const QByteArray &chunk) { seen += chunk; }),
             ChildProcess::Outcome::finished);
    QCOMPARE(child.exit_code(), exit_code);
    // The C runtime writes line ends as CR LF in text mode.
    // Wine's crash handler adds its report after what the child wrote.
    QVERIFY2(seen.replace("\r", "").startsWith(output), seen.constData());
    // An exact comparison works for each row because the child writes this text before it looks at
    // its mode.
    QCOMPARE(child.errors().replace("\r", ""), QByteArray("to stderr\n"));
}

void tst_WindowsPlatform::cancelKillsChild()
{
    ChildProcess child;
    QVERIFY(child.start(self(), { QStringLiteral("--child"), QStringLiteral("hang") }));
    int asked = 0;
    // The first five calls give 1 to 5 and return false; the sixth gives 6 and cancels the wait.
    QCOMPARE(child.wait(20000, [&] { return ++asked > 5; }, {}), ChildProcess::Outcome::cancelled);
    // A cancelled wait leaves the process alive; ending it is a separate step, after which the
    // exit code reads -1, as for a crash.
    QVERIFY(child.running());
    QVERIFY(child.kill_group());
    QVERIFY(!child.running());
    QCOMPARE(child.exit_code(), -1);
}

void tst_WindowsPlatform::nameIsCompletedWithExe()
{
    QString name = self();
    QVERIFY(name.endsWith(QLatin1String(".exe")));
    // Removes the four characters of ".exe", whose presence was checked just above, so start() has
    // to find the program without its extension.
    name.chop(4);
    ChildProcess child;
    QVERIFY2(child.start(name, { QStringLiteral("--child"), QStringLiteral("exit74") }),
             qPrintable(child.errorString()));
    QCOMPARE(child.wait(20000, {}, {}), ChildProcess::Outcome::finished);
    QCOMPARE(child.exit_code(), 74);
}

void tst_WindowsPlatform::diskFileIsBytes()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("records.jsonl")));
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Append));
    const int fd = file.handle();
    QVERIFY(fd >= 0);
    // The record is seven characters and a line feed, 8 bytes in all, so its line feed sits at
    // offset 7, which byte_at reads below.
    QCOMPARE(disk_file::write(fd, "{\"a\":1}\n", 8), ssize_t(8));
    QCOMPARE(disk_file::flush(fd), 0);
    // A line feed stays one byte: the descriptor writes bytes, not text.
    QCOMPARE(disk_file::size(fd), qint64(8));
    char last = 0;
    QVERIFY(disk_file::byte_at(fd, 7, &last));
    QCOMPARE(last, '\n');
    // An unfinished record brings the file to 12 bytes; truncating to 8 drops it and keeps the
    // complete line before it.
    QCOMPARE(disk_file::write(fd, "{\"b\"", 4), ssize_t(4));
    QVERIFY(disk_file::truncate(fd, 8));
    QCOMPARE(disk_file::size(fd), qint64(8));
    file.close();
    QFile reader(file.fileName());
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QCOMPARE(reader.readAll(), QByteArray("{\"a\":1}\n"));
}

void tst_WindowsPlatform::secondLockIsRefused()
{
    MachineLock::set_name(QStringLiteral("velkora-test-lock-%1").arg(GetCurrentProcessId()));
    QString holder;
    {
        MachineLock first;
        QVERIFY(first.acquire(&holder));
        // A mutex is owned by its thread: another thread stands for another process.
        bool refused = false;
        std::thread([&] {
            MachineLock second;
            refused = !second.acquire(&holder);
        }).join();
        QVERIFY(refused);
        QVERIFY2(holder.contains(QStringLiteral("process %1 ").arg(GetCurrentProcessId())),
                 qPrintable(holder));
    }
    bool taken = false;
    std::thread([&] {
        MachineLock again;
        taken = again.acquire(&holder);
    }).join();
    QVERIFY2(taken, qPrintable(holder));

    // A holder whose teardown has begun says so in its note: a new start waits for it, and one
    // that serves is refused at once.
    std::atomic<bool> ending { false };
    std::atomic<bool> released { false };
    MachineLock::Holder who;
    MachineLock::Holder serving;
    bool refused_at_once = false;
    bool waited = false;
    std::thread holding([&] {
        MachineLock::set_role(QStringLiteral("velkora-upgrade"));
        MachineLock lock;
        if (!lock.acquire(&holder))
            return;
        std::thread([&] {
            MachineLock second;
            refused_at_once = !second.acquire_waiting(&serving, 60000);
        }).join();
        lock.mark_ending();
        ending = true;
        Sleep(300);
        released = true;
    });
    for (int i = 0; i < 1000 && !ending; ++i)
        Sleep(10);
    std::thread([&] {
        MachineLock later;
        waited = later.acquire_waiting(&who, 10000) && released;
    }).join();
    holding.join();
    QVERIFY(refused_at_once);
    QCOMPARE(serving.role, QStringLiteral("velkora-upgrade"));
    QVERIFY2(waited, qPrintable(who.text));
}

void tst_WindowsPlatform::ownerOfEndedProcessIsGone()
{
    using namespace work_area_owner;
    const qint64 me = current_process_id();
    QVERIFY(!process_gone(me));
    QVERIFY(!process_start_time(me).isEmpty());
    // Two readings must agree, since the start time serves to identify a process and may not
    // depend on when it is asked for.
    QCOMPARE(process_start_time(me), process_start_time(me));
    // Process ids are multiples of four: this one names no process.
    QVERIFY(process_gone(0x7ffffff1));
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("owner"));
    QVERIFY(create_own_file(marker, "velkora"));
    // Creating over an existing file must fail and leave it alone; the read that follows still
    // finds the first content.
    QVERIFY(!create_own_file(marker, "again"));
    QCOMPARE(read_own_file(marker, 256), QByteArray("velkora"));
    QVERIFY(is_own_directory(dir.path()));
    QVERIFY(!is_own_directory(marker));
}

// The child modes: output on both streams, then an exit, a crash, a nap, an echo or a hang.
static int run_as_child(const char *mode, const char *argument)
{
    std::fprintf(stderr, "to stderr\n");
    if (!std::strcmp(mode, "exit74")) {
        std::printf("line one\nline two\n");
        return 74;
    }
    if (!std::strcmp(mode, "crash")) {
        std::printf("before\n");
        std::fflush(stdout);
        RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    }
    if (!std::strcmp(mode, "nap")) {
        Sleep(3000);
        return 0;
    }
    if (!std::strcmp(mode, "echo")) {
        std::printf("%s\n", argument);
        return 0;
    }
    // As dfu-util -U does: the file named by the ANSI argument, made for writing.
    if (!std::strcmp(mode, "write")) {
        std::printf("%s\n", argument);
        FILE *file = std::fopen(argument, "wb");
        return file && std::fclose(file) == 0 ? 0 : 73;
    }
    Sleep(60000);
    return 0;
}

void tst_WindowsPlatform::bashOfGitIsFound_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("place");
    QTest::newRow("per machine") << QByteArray("ProgramFiles") << "Git/bin/bash.exe";
    QTest::newRow("per machine, usr") << QByteArray("ProgramFiles") << "Git/usr/bin/bash.exe";
    QTest::newRow("32-bit") << QByteArray("ProgramFiles(x86)") << "Git/bin/bash.exe";
    QTest::newRow("per user") << QByteArray("LOCALAPPDATA") << "Programs/Git/usr/bin/bash.exe";
    QTest::newRow("on PATH") << QByteArray("PATH") << "bash.exe";
    // With no variable and no place, nothing is created and the expected program stays empty.
    QTest::newRow("nowhere") << QByteArray() << QString();
}

void tst_WindowsPlatform::bashOfGitIsFound()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, place);
    QTemporaryDir empty, root;
    QVERIFY(empty.isValid() && root.isValid());
    const QList<QByteArray> variables
        = { "ProgramFiles", "ProgramW6432", "ProgramFiles(x86)", "LOCALAPPDATA", "PATH" };
    QStringList saved;
    for (const QByteArray &name : variables) {
        saved << qEnvironmentVariable(name.constData());
        set_variable(name, QDir::toNativeSeparators(empty.path()));
    }
    QString expected;
    if (!variable.isEmpty()) {
        set_variable(variable, QDir::toNativeSeparators(root.path()));
        expected = root.filePath(place);
        QVERIFY(QDir().mkpath(QFileInfo(expected).absolutePath()));
        QFile file(expected);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const script_shell::Launch launch = script_shell::launch_for(QStringLiteral("C:/s.sh"));
    const QString missing = script_shell::missing_text();
    for (int i = 0; i < variables.size(); ++i)
        set_variable(variables[i], saved[i]);

    QCOMPARE(QDir::fromNativeSeparators(launch.program).toLower(), expected.toLower());
    QCOMPARE(launch.arguments, QStringList { QStringLiteral("C:/s.sh") });
    QCOMPARE(missing.isEmpty(), !expected.isEmpty());
}

void tst_WindowsPlatform::elevatedRunGivesTheExitCode()
{
    // Wine starts "runas" programs without a consent prompt, with the user's own rights.
    ElevatedRun run
        = run_elevated(self(), { QStringLiteral("--child"), QStringLiteral("exit74") }, 20000, {});
    QVERIFY2(run.started, qPrintable(run.error));
    QCOMPARE(run.exit_code, 74);
    int asked = 0;
    // A cancelled wait leaves the program to end by itself, a moment later.
    run = run_elevated(self(), { QStringLiteral("--child"), QStringLiteral("nap") }, 20000,
                       [&] { return ++asked > 5; });
    QVERIFY(run.started);
    QCOMPARE(run.exit_code, -1);
    QVERIFY(!run.error.isEmpty());
    run = run_elevated(QStringLiteral("C:/no/such/program.exe"), {}, 20000, {});
    QVERIFY(!run.started);
    QVERIFY(!run.error.isEmpty());
}

void tst_WindowsPlatform::bootloaderIsNotListed()
{
    // Wine's device installer lists no USB device with the bootloader's hardware id.
    const DriverBinding binding = driver_query::bootloader_binding();
    QCOMPARE(int(binding.holder), int(DriverHolder::not_listed));
    QVERIFY(binding.service.isEmpty());
    const QString pnputil = driver_query::pnputil_program();
    QVERIFY2(pnputil.endsWith(QLatin1String("\\pnputil.exe"), Qt::CaseInsensitive),
             qPrintable(pnputil));
}

// The tool reads its arguments in the ANSI code page, which cannot spell every user's folder
// (the tests run with the temporary directory under "Łukasz Żak"): it runs in the work area and
// is given the file's name there.
void tst_WindowsPlatform::workAreaFilesByTheirNames()
{
    QTemporaryDir area;
    QVERIFY(area.isValid());
    DfuTool tool;
    tool.set_command(cmd_upload_otp,
                     { self(), { QStringLiteral("--child"), QStringLiteral("write") } });
    tool.set_work_directory(area.path());
    const ToolResult result
        = tool.run(cmd_upload_otp, { area.filePath(QStringLiteral("uploaded_OTP.bin")) });
    QCOMPARE(result.exit_code, 0);
    QCOMPARE(result.output.trimmed(), QStringLiteral("uploaded_OTP.bin"));
    QVERIFY(QFileInfo(area.filePath(QStringLiteral("uploaded_OTP.bin"))).isFile());
}

int main(int argc, char *argv[])
{
    // Checked before any Qt object exists, so the child starts quickly and Qt Test never sees
    // --child as an option of its own.
    if (argc >= 3 && !std::strcmp(argv[1], "--child"))
        return run_as_child(argv[2], argc > 3 ? argv[3] : "");
    QCoreApplication app(argc, argv);
    tst_WindowsPlatform test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowsplatform.moc"
