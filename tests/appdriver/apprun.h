#pragma once
// One run of the assembled program for the end-to-end tests: velkora-appdriver as a child
// process with its own temporary directory (where the work area goes), simulator state and
// emulator state, its transcript and error stream in files, and a mark in its environment by
// which every process it started can be found afterwards.

#include "device/simulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <sys/types.h>

// Fails the test when the condition does not hold, with the run's transcript and error stream
// written to the test log (failure messages themselves are cut short).
#define VERIFY_RUN(condition, run, detail) \
    do { \
        if (!(condition)) { \
            qInfo().noquote() << (run).summary(); \
            QVERIFY2(condition, qPrintable(QString(detail))); \
        } \
    } while (false)

// The run ends within the time, with status 0, no process left and no work area left.
#define VERIFY_CLEAN_END(run, timeout_ms) \
    do { \
        VERIFY_RUN((run).waitForEnd(timeout_ms), run, QString()); \
        const QString problem_ = (run).cleanEndProblem(0); \
        VERIFY_RUN(problem_.isEmpty(), run, problem_); \
        qInfo().noquote() << (run).timing(); \
    } while (false)

// One transcript line "e2e <ms> <kind> <value>".
struct TranscriptEntry
{
    qint64 ms = 0;
    QString kind;
    QString value;
    QString text() const { return kind + QLatin1Char(' ') + value; }
};

class AppRun
{
public:
    static QString driverPath()
    {
        return QStringLiteral(TEST_BINARY_DIR "/appdriver/velkora-appdriver");
    }
    static QString emulatorLibraryDir() { return QStringLiteral(TEST_BINARY_DIR "/usbemu/lib"); }
    static QString emulatorCtlPath()
    {
        return QStringLiteral(TEST_BINARY_DIR "/usbemu/usbemu-ctl");
    }
    static QString simulatorImage(const QString &name)
    {
        return simulator::simulator_directory() + QStringLiteral("/images/") + name
                + QStringLiteral(".bin");
    }

    AppRun() : m_mark(QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
        QDir(m_dir.path()).mkpath(QStringLiteral("sim"));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        m_env.insert(QStringLiteral("TMPDIR"), tmpPath());
        m_env.insert(QStringLiteral("VELKORA_SIM_STATE"), simState());
        m_env.insert(QStringLiteral("VELKORA_USBEMU_STATE"), emulatorState());
        m_env.insert(QStringLiteral("VELKORA_E2E_MARK"), m_mark);
        m_env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    }

    ~AppRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        for (qint64 pid : leftoverProcesses())
            ::kill(pid_t(pid), SIGKILL);
    }

    AppRun(const AppRun &) = delete;
    AppRun &operator=(const AppRun &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString tmpPath() const { return m_dir.filePath(QStringLiteral("tmp")); }
    QString simState() const { return m_dir.filePath(QStringLiteral("sim")); }
    QString emulatorState() const { return m_dir.filePath(QStringLiteral("usbemu")); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    void setEnv(const QString &name, const QString &value) { m_env.insert(name, value); }

    // Exit code of the helper program; -1 when it did not end normally within 30 s.
    int runHelper(const QString &program, const QStringList &arguments)
    {
        QProcess helper;
        helper.setProcessEnvironment(m_env);
        helper.setProcessChannelMode(QProcess::ForwardedChannels);
        helper.start(program, arguments);
        if (!helper.waitForFinished(30000)) {
            helper.kill();
            helper.waitForFinished(5000);
            return -1;
        }
        return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    }
    int setupSimulator(const QString &config)
    {
        return runHelper(simulator::simulator_script_path(),
                         { QStringLiteral("setup_prepared_config"), config });
    }
    int ctl(const QStringList &arguments)
    {
        return runHelper(emulatorCtlPath(),
                         QStringList { QStringLiteral("--state"), emulatorState() } + arguments);
    }

    bool start(const QString &options, const QStringList &steps)
    {
        m_env.insert(QStringLiteral("VELKORA_APPDRIVER_ARGS"), options);
        m_env.insert(QStringLiteral("VELKORA_APPDRIVER_SCRIPT"), steps.join(QLatin1Char(';')));
        return startProgram(driverPath(), QStringList());
    }
    // The program itself, without a scripted user or a transcript.
    bool startProgram(const QString &program, const QStringList &arguments)
    {
        m_process.setProcessEnvironment(m_env);
        m_process.setStandardOutputFile(filePath(QStringLiteral("stdout.txt")));
        m_process.setStandardErrorFile(filePath(QStringLiteral("stderr.txt")));
        m_process.setWorkingDirectory(m_dir.path());
        m_process.start(program, arguments, QIODevice::WriteOnly);
        return m_process.waitForStarted(30000);
    }

    bool running() { return m_process.state() != QProcess::NotRunning; }

    // Lets the script go past its next "go" step.
    void go()
    {
        m_trigger.start();
        m_process.write("\n");
        m_process.waitForBytesWritten(5000);
    }

    void sendSignal(int signal)
    {
        m_trigger.start();
        ::kill(pid_t(m_process.processId()), signal);
    }

    // Waits until the condition holds; false on time-out or when the program ended without it.
    template<typename Condition> bool waitFor(Condition condition, int timeout_ms)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            if (condition())
                return true;
            if (waited.elapsed() > timeout_ms)
                return false;
            if (m_process.state() == QProcess::NotRunning)
                return condition();
            m_process.waitForFinished(20);
        }
    }

    // A transcript line of this kind whose value contains the text, at or after index from.
    int indexOf(const QString &kind, const QString &value = QString(), int from = 0) const
    {
        const QList<TranscriptEntry> entries = transcript();
        for (int i = qMax(from, 0); i < entries.size(); ++i) {
            if (entries.at(i).kind == kind && entries.at(i).value.contains(value))
                return i;
        }
        return -1;
    }
    // Waits for a line after the one the previous wait found, so that a script may repeat a
    // step.
    bool waitForLine(const QString &kind, const QString &value = QString(), int timeout_ms = 60000)
    {
        int found = -1;
        const bool seen =
                waitFor([&] { return (found = indexOf(kind, value, m_cursor)) >= 0; }, timeout_ms);
        if (seen)
            m_cursor = found + 1;
        return seen;
    }
    bool waitForStep(const QString &step, int timeout_ms = 60000)
    {
        return waitForLine(QStringLiteral("step"), step, timeout_ms);
    }
    bool waitForLog(const QString &text, int timeout_ms = 60000)
    {
        return waitFor([&] { return errorText().contains(text); }, timeout_ms);
    }

    // Waits for the end; the time since the last go() or sendSignal() is kept.
    bool waitForEnd(int timeout_ms = 60000)
    {
        if (!m_process.waitForFinished(timeout_ms) && m_process.state() != QProcess::NotRunning)
            return false;
        m_endedAfterMs = m_trigger.isValid() ? m_trigger.elapsed() : -1;
        return true;
    }
    qint64 endedAfterMs() const { return m_endedAfterMs; }
    // The measured times of the run, for the test log.
    QString timing() const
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
    bool exitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    int exitCode() const { return m_process.exitCode(); }

    QList<TranscriptEntry> transcript() const
    {
        QList<TranscriptEntry> entries;
        for (const QString &line : outputText().split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("e2e ")))
                continue;
            const int ms_end = line.indexOf(QLatin1Char(' '), 4);
            const int kind_end = line.indexOf(QLatin1Char(' '), ms_end + 1);
            TranscriptEntry entry;
            entry.ms = line.mid(4, ms_end - 4).toLongLong();
            entry.kind = line.mid(ms_end + 1, kind_end < 0 ? -1 : kind_end - ms_end - 1);
            entry.value = kind_end < 0 ? QString() : line.mid(kind_end + 1);
            entries << entry;
        }
        return entries;
    }
    // The values of one kind, in order.
    QStringList values(const QString &kind) const
    {
        QStringList result;
        for (const TranscriptEntry &entry : transcript()) {
            if (entry.kind == kind)
                result << entry.value;
        }
        return result;
    }
    // The last value of one kind: the state the window was left in.
    QString last(const QString &kind) const { return values(kind).value(values(kind).size() - 1); }

    // Empty when the lines "kind value-part" occur in this order (others may come between),
    // else the first one missing.
    QString missingInOrder(const QStringList &expected) const
    {
        const QList<TranscriptEntry> entries = transcript();
        int at = 0;
        for (const QString &wanted : expected) {
            const int blank = wanted.indexOf(QLatin1Char(' '));
            const QString kind = blank < 0 ? wanted : wanted.left(blank);
            const QString value = blank < 0 ? QString() : wanted.mid(blank + 1);
            while (at < entries.size()
                   && !(entries.at(at).kind == kind && entries.at(at).value.contains(value)))
                ++at;
            if (at == entries.size())
                return wanted;
            ++at;
        }
        return QString();
    }

    QString outputText() const { return readText(filePath(QStringLiteral("stdout.txt"))); }
    QString errorText() const { return readText(filePath(QStringLiteral("stderr.txt"))); }
    QStringList errorLines() const { return errorText().split(QLatin1Char('\n')); }

    // Every process, but this one, whose environment carries this run's mark.
    QList<qint64> leftoverProcesses() const
    {
        const QByteArray needle = "VELKORA_E2E_MARK=" + m_mark.toLatin1();
        QList<qint64> found;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric || pid == QCoreApplication::applicationPid())
                continue;
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (!environ.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> variables = environ.readAll().split('\0');
            if (variables.contains(needle))
                found << pid;
        }
        return found;
    }
    // While the program runs: whether a process of its own besides itself exists (a tool run),
    // or only the program is left.
    bool waitForToolProcess(int timeout_ms)
    {
        return waitFor([this] { return leftoverProcesses().size() >= 2; }, timeout_ms);
    }
    bool waitForNoToolProcess(int timeout_ms)
    {
        return waitFor([this] { return leftoverProcesses().size() == 1; }, timeout_ms);
    }
    // Waits, checking every millisecond, until a file of this name is in the work area, or with
    // an empty name until the work area exists.
    bool waitForWorkAreaFile(const QString &name, int timeout_ms)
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
    // Waits up to a second for processes that were killed to disappear.
    QList<qint64> remainingProcesses()
    {
        QList<qint64> left;
        for (int i = 0; i < 50; ++i) {
            left = leftoverProcesses();
            if (left.isEmpty())
                break;
            QThread::msleep(20);
        }
        return left;
    }
    QStringList workAreas() const
    {
        return QDir(tmpPath()).entryList({ QStringLiteral("upgrade_*") },
                                         QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Empty when the run ended with the exit status, left no process and no work area.
    QString cleanEndProblem(int expected_exit = 0)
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

    static QString commandLine(qint64 pid)
    {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromLocal8Bit(file.readAll().replace('\0', ' ')).trimmed();
    }

    // The transcript and the end of the error stream, for failure messages.
    QString summary() const
    {
        QStringList lines;
        for (const TranscriptEntry &entry : transcript())
            lines << QStringLiteral("%1 %2").arg(entry.ms, 6).arg(entry.text());
        return QStringLiteral("\n--- transcript\n") + lines.join(QLatin1Char('\n'))
                + QStringLiteral("\n--- error stream (end)\n") + errorText().right(4000);
    }

private:
    static QString readText(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    QString m_mark;
    QProcessEnvironment m_env;
    QProcess m_process;
    QElapsedTimer m_trigger;
    qint64 m_endedAfterMs = -1;
    int m_cursor = 0;
};
