/*
 * Runs a program as a child process and watches it from outside. The constructor prepares a
 * private directory tree and an environment that the child and the helper programs share. After a
 * start, the child's output goes into files in that directory, and the waits look at these files,
 * at /proc and at the work area until something shows up or time runs out. Transcript lines are
 * parsed piece by piece into a cached list, on which the searches work by index. Helpers such as
 * the simulator set-up act on the same state directories, and the destructor kills whatever still
 * carries the run's mark.
 */
#include "support/apprun.h"

#include "device/simulator.h"
#include "support/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <sys/types.h>

namespace {

// A worker line names a signal, which must match whole ("DevConn" is not "NoDevConn"), and
// then its arguments; other lines match by part of their value.
bool matches(const TranscriptEntry &entry, const QString &kind, const QString &value)
{
    if (entry.kind != kind)
        return false;
    if (kind == QLatin1String("worker") && !value.isEmpty())
        return entry.value == value || entry.value.startsWith(value + QLatin1Char(' '));
    // Every string contains the empty one, so with an empty value the kind alone decides, for
    // worker lines too.
    return entry.value.contains(value);
}

QString readText(const QString &path)
{
    return QString::fromLocal8Bit(read_file(path));
}

} // namespace

QString AppRun::driverPath()
{
    return QStringLiteral(TEST_BINARY_DIR "/appdriver/velkora-appdriver");
}

QString AppRun::emulatorLibraryDir()
{
    return QStringLiteral(TEST_BINARY_DIR "/usbemu/lib");
}

QString AppRun::emulatorCtlPath()
{
    return QStringLiteral(TEST_BINARY_DIR "/usbemu/usbemu-ctl");
}

AppRun::AppRun() : m_mark(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // TMPDIR and the simulator state have to exist before a child uses them; the emulator's state
    // directory is not made here.
    QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
    QDir(m_dir.path()).mkpath(QStringLiteral("sim"));
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Keeps Qt's messages on the error stream although it is a file and no terminal; errorText()
    // and waitForLog() read them there.
    m_env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    m_env.insert(QStringLiteral("TMPDIR"), tmpPath());
    // The run's log file goes into this run's directory, not the user's.
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), filePath(QStringLiteral("data")));
    m_env.insert(QStringLiteral("VELKORA_SIM_STATE"), simState());
    m_env.insert(QStringLiteral("VELKORA_USBEMU_STATE"), emulatorState());
    m_env.insert(QStringLiteral("VELKORA_USBEMU_TRACE"),
                 filePath(QStringLiteral("usbemu-trace.txt")));
    m_env.insert(QStringLiteral("VELKORA_E2E_MARK"), m_mark);
    // Each run is a machine of its own, so that runs side by side do not lock each other out.
    m_env.insert(QStringLiteral("VELKORA_TEST_MACHINE_LOCK"), machineLock());
    // Children must not pick up the library path the tests run with; a test that needs one sets it
    // with setEnv() before the start.
    m_env.remove(QStringLiteral("LD_LIBRARY_PATH"));
}

// The program goes first, so that it cannot start further processes while the marked ones are
// being looked up. All this comes before the members are destroyed, and with them the temporary
// directory.
AppRun::~AppRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    for (qint64 pid : leftoverProcesses())
        ::kill(pid_t(pid), SIGKILL);
}

int AppRun::runHelper(const QString &program, const QStringList &arguments)
{
    QProcess helper;
    helper.setProcessEnvironment(m_env);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(program, arguments);
    // Also false when the helper could not be started, which therefore gives -1 as well.
    if (!helper.waitForFinished(30000)) {
        helper.kill();
        helper.waitForFinished(5000);
        return -1;
    }
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
}

int AppRun::setupSimulator(const QString &config)
{
    return runHelper(simulator::simulator_script_path(),
                     { QStringLiteral("setup_prepared_config"), config });
}

int AppRun::ctl(const QStringList &arguments)
{
    return runHelper(emulatorCtlPath(),
                     QStringList { QStringLiteral("--state"), emulatorState() } + arguments);
}

// Options and steps travel in the environment, which startProgram() hands to the child, so both
// are set before it is called. The steps "a" and "b" become "a;b"; a step holding a semicolon
// could not be told from two steps.
bool AppRun::start(const QString &options, const QStringList &steps)
{
    m_env.insert(QStringLiteral("VELKORA_APPDRIVER_ARGS"), options);
    m_env.insert(QStringLiteral("VELKORA_APPDRIVER_SCRIPT"), steps.join(QLatin1Char(';')));
    return startProgram(driverPath(), QStringList());
}

// The transcript's read position and the wait cursor are not reset here, so a second run with a
// transcript needs an object of its own.
bool AppRun::startProgram(const QString &program, const QStringList &arguments)
{
    m_process.setProcessEnvironment(m_env);
    // transcript() reads stdout.txt whatever is set here, so with another output path the waits
    // for transcript lines find nothing.
    m_process.setStandardOutputFile(m_outputPath.isEmpty() ? filePath(QStringLiteral("stdout.txt"))
                                                           : m_outputPath);
    m_process.setStandardErrorFile(filePath(QStringLiteral("stderr.txt")));
    if (!m_inputPath.isEmpty())
        m_process.setStandardInputFile(m_inputPath);
    m_process.setWorkingDirectory(m_dir.path());
    m_process.start(program, arguments, QIODevice::WriteOnly);
    return m_process.waitForStarted(30000);
}

void AppRun::go()
{
    // Started before the write, so that the measured time includes the delivery. A later go() or
    // sendSignal() starts it anew.
    m_trigger.start();
    m_process.write("\n");
    m_process.waitForBytesWritten(5000);
}

void AppRun::input(const QByteArray &bytes)
{
    m_process.write(bytes);
    m_process.waitForBytesWritten(5000);
}

void AppRun::sendSignal(int signal)
{
    m_trigger.start();
    ::kill(pid_t(m_process.processId()), signal);
}

int AppRun::indexOf(const QString &kind, const QString &value, int from) const
{
    const QList<TranscriptEntry> entries = transcript();
    for (int i = qMax(from, 0); i < entries.size(); ++i) {
        if (matches(entries.at(i), kind, value))
            return i;
    }
    return -1;
}

// A hit at index 4 moves the cursor to 5, and the lines passed over on the way are out of reach
// for later waits, so wait for lines in the order they are written. After a time-out the cursor
// stays where it was.
bool AppRun::waitForLine(const QString &kind, const QString &value, int timeout_ms)
{
    int found = -1;
    const bool seen
        = waitFor([&] { return (found = indexOf(kind, value, m_cursor)) >= 0; }, timeout_ms);
    if (seen)
        m_cursor = found + 1;
    return seen;
}

bool AppRun::waitForStep(const QString &step, int timeout_ms)
{
    return waitForLine(QStringLiteral("step"), step, timeout_ms);
}

// Searches the whole error stream without a cursor, so text logged before the call counts too.
bool AppRun::waitForLog(const QString &text, int timeout_ms)
{
    return waitFor([&] { return errorText().contains(text); }, timeout_ms);
}

bool AppRun::waitForPolls(int count, int timeout_ms)
{
    const auto polls
        = [this] { return values(QStringLiteral("worker")).count(QStringLiteral("scanning")); };
    // Counted at the call: with 3 polls so far and a count of 2, the wait ends at the fifth.
    const int before = polls();
    return waitFor([&] { return polls() >= before + count; }, timeout_ms);
}

bool AppRun::waitForEmulatorListings(int count, int timeout_ms)
{
    // The emulator's trace has a line for every listing, written when dfu-util ends.
    const auto listings = [this] {
        return read_file(filePath(QStringLiteral("usbemu-trace.txt"))).count("device list:");
    };
    // As the line is written at the end of a listing, one already under way at this moment counts
    // as new.
    const int before = listings();
    return waitFor([&] { return listings() >= before + count; }, timeout_ms);
}

bool AppRun::waitForEnd(int timeout_ms)
{
    // waitForFinished() also returns false for a program whose end an earlier wait has noticed,
    // hence the look at the state.
    if (!m_process.waitForFinished(timeout_ms) && m_process.state() != QProcess::NotRunning)
        return false;
    // Taken when the end is noticed here, so call this soon after the trigger; -1 without any go()
    // or sendSignal().
    m_endedAfterMs = m_trigger.isValid() ? m_trigger.elapsed() : -1;
    return true;
}

QString AppRun::timing() const
{
    const QList<TranscriptEntry> entries = transcript();
    QString text = QStringLiteral("run %1 ms, end request to exit %2 ms")
                       .arg(entries.isEmpty() ? -1 : entries.constLast().ms)
                       .arg(m_endedAfterMs);
    for (const TranscriptEntry &entry : entries) {
        if (entry.kind == QLatin1String("format")
            && entry.value == QLatin1String("Done. Disconnect USB cable."))
            text += QStringLiteral(", \"Done\" at %1 ms").arg(entry.ms);
    }
    return text;
}

QList<TranscriptEntry> AppRun::transcript() const
{
    QFile file(filePath(QStringLiteral("stdout.txt")));
    // Before the file exists, the lines known so far are the answer.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(m_transcriptRead))
        return m_transcript;
    QByteArray fresh = file.readAll();
    // A line still being written is read with the next look.
    fresh.truncate(fresh.lastIndexOf('\n') + 1);
    // Only whole lines count, in bytes as read: of "e2e 5 a", a newline and "e2e 9", the position
    // moves on by 8 and the tail is read again. Without any newline it stays put.
    m_transcriptRead += fresh.size();
    for (const QString &line : QString::fromLocal8Bit(fresh).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("e2e ")))
            continue;
        // In "e2e 120 worker DevConn 1" the blanks are found at 7 and 14, which gives 120,
        // "worker" and "DevConn 1". Without a second blank, the rest of the line is the kind and
        // the value is empty.
        const int ms_end = line.indexOf(QLatin1Char(' '), 4);
        const int kind_end = line.indexOf(QLatin1Char(' '), ms_end + 1);
        TranscriptEntry entry;
        entry.ms = line.mid(4, ms_end - 4).toLongLong();
        entry.kind = line.mid(ms_end + 1, kind_end < 0 ? -1 : kind_end - ms_end - 1);
        entry.value = kind_end < 0 ? QString() : line.mid(kind_end + 1);
        m_transcript << entry;
    }
    return m_transcript;
}

QStringList AppRun::values(const QString &kind) const
{
    QStringList result;
    for (const TranscriptEntry &entry : transcript()) {
        if (entry.kind == kind)
            result << entry.value;
    }
    return result;
}

QString AppRun::last(const QString &kind) const
{
    const QStringList all = values(kind);
    // With no values the index is -1, for which value() returns an empty string.
    return all.value(all.size() - 1);
}

// Takes the earliest match for each wanted line, which leaves the most lines for the rest. A
// matched line is used up, so a text wanted twice must occur twice.
QString AppRun::missingInOrder(const QStringList &expected) const
{
    const QList<TranscriptEntry> entries = transcript();
    int at = 0;
    for (const QString &wanted : expected) {
        const int blank = wanted.indexOf(QLatin1Char(' '));
        const QString kind = blank < 0 ? wanted : wanted.left(blank);
        const QString value = blank < 0 ? QString() : wanted.mid(blank + 1);
        while (at < entries.size() && !matches(entries.at(at), kind, value))
            ++at;
        if (at == entries.size())
            return wanted;
        ++at;
    }
    return QString();
}

QString AppRun::errorText() const
{
    return readText(filePath(QStringLiteral("stderr.txt")));
}

// Children inherit the mark with the environment, however deep they are nested. The program itself
// is in the list too while it runs.
QList<qint64> AppRun::leftoverProcesses() const
{
    const QByteArray needle = "VELKORA_E2E_MARK=" + m_mark.toLatin1();
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == QCoreApplication::applicationPid())
            continue;
        // Entries in environ end with a zero byte; comparing whole entries rules out a chance
        // match inside another variable.
        if (read_file(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0').contains(needle))
            found << pid;
    }
    return found;
}

bool AppRun::waitForToolProcess(int timeout_ms, const QString &argument)
{
    return waitFor(
        [this, &argument] {
            const QList<qint64> processes = leftoverProcesses();
            // Two, because the program itself is one of them.
            if (argument.isEmpty())
                return processes.size() >= 2;
            // The command line is split at blanks, so the argument must be a whole word: "-D" is
            // found in "dfu-util -D file", not in "-Dfile".
            for (const qint64 pid : processes)
                if (commandLine(pid).split(QLatin1Char(' ')).contains(argument))
                    return true;
            return false;
        },
        timeout_ms);
}

bool AppRun::waitForNoToolProcess(int timeout_ms)
{
    return waitFor([this] { return leftoverProcesses().size() == 1; }, timeout_ms);
}

// Has its own loop because waitFor() may pause 20 ms between looks, long enough to miss a
// short-lived file.
bool AppRun::waitForWorkAreaFile(const QString &name, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeout_ms && running()) {
        for (const QString &area : workAreas()) {
            if (name.isEmpty()
                || QFile::exists(tmpPath() + QLatin1Char('/') + area + QLatin1Char('/') + name))
                return true;
        }
        QThread::usleep(1000);
    }
    return false;
}

QList<qint64> AppRun::remainingProcesses() const
{
    QList<qint64> left;
    // The first empty look ends the wait; otherwise the result is that of the 50th look, after
    // about 49 pauses of 20 ms.
    for (int i = 0; i < 50; ++i) {
        left = leftoverProcesses();
        if (left.isEmpty())
            break;
        QThread::msleep(20);
    }
    return left;
}

QStringList AppRun::workAreas() const
{
    return QDir(tmpPath()).entryList({ QStringLiteral("upgrade_*") },
                                     QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Reports the first problem only. The order matters: the exit code means something only after a
// normal end, and processes and work areas are judged only once the program is gone.
QString AppRun::cleanEndProblem(int expected_exit)
{
    if (running())
        return QStringLiteral("still running");
    if (!exitedNormally())
        return QStringLiteral("crashed");
    if (exitCode() != expected_exit)
        return QStringLiteral("exit status %1").arg(exitCode());
    const QList<qint64> left = remainingProcesses();
    if (!left.isEmpty()) {
        QStringList described;
        for (qint64 pid : left)
            described << QStringLiteral("%1 %2").arg(pid).arg(commandLine(pid));
        return QStringLiteral("processes left: ") + described.join(QStringLiteral(", "));
    }
    if (!workAreas().isEmpty())
        return QStringLiteral("work area left: ") + workAreas().join(QLatin1Char(' '));
    return QString();
}

// Turns the zero bytes between arguments into blanks; trimming drops the one left by the final
// zero byte.
QString AppRun::commandLine(qint64 pid)
{
    return QString::fromLocal8Bit(
               read_file(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' '))
        .trimmed();
}

QString AppRun::summary() const
{
    QStringList lines;
    for (const TranscriptEntry &entry : transcript())
        lines << QStringLiteral("%1 %2").arg(entry.ms, 6).arg(entry.text());
    return QStringLiteral("\n--- transcript\n") + lines.join(QLatin1Char('\n'))
        + QStringLiteral("\n--- error stream (end)\n") + errorText().right(4000);
}
