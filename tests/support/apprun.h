#pragma once
// One run of the assembled program for the end-to-end tests: velkora-appdriver as a child
// process with its own temporary directory (where the work area goes), simulator state and
// emulator state, its transcript and error stream in files, and a mark in its environment by
// which every process it started can be found afterwards.

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

// Fails the test when the condition does not hold, with the run's transcript and error stream
// written to the test log (failure messages themselves are cut short).
#define VERIFY_RUN(condition, run, detail)                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            qInfo().noquote() << (run).summary();                                                  \
            QVERIFY2(condition, qPrintable(QString(detail)));                                      \
        }                                                                                          \
    } while (false)

// The run ends within the time, with status 0, no process left and no work area left.
#define VERIFY_CLEAN_END(run, timeout_ms)                                                          \
    do {                                                                                           \
        VERIFY_RUN((run).waitForEnd(timeout_ms), run, QString());                                  \
        const QString problem_ = (run).cleanEndProblem(0);                                         \
        VERIFY_RUN(problem_.isEmpty(), run, problem_);                                             \
        qInfo().noquote() << (run).timing();                                                       \
    } while (false)

// One transcript line "e2e <ms> <kind> <value>".
struct TranscriptEntry {
    qint64 ms = 0;
    QString kind;
    QString value;
    QString text() const { return kind + QLatin1Char(' ') + value; }
};

class AppRun {
public:
    static QString driverPath();
    static QString emulatorLibraryDir();
    static QString emulatorCtlPath();

    AppRun();
    ~AppRun();
    AppRun(const AppRun &) = delete;
    AppRun &operator=(const AppRun &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString tmpPath() const { return m_dir.filePath(QStringLiteral("tmp")); }
    QString simState() const { return m_dir.filePath(QStringLiteral("sim")); }
    QString emulatorState() const { return m_dir.filePath(QStringLiteral("usbemu")); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    void setEnv(const QString &name, const QString &value) { m_env.insert(name, value); }
    // The name of this run's machine lock: each run is a machine of its own unless a test gives
    // two runs one name (VELKORA_TEST_MACHINE_LOCK).
    QString machineLock() const { return QStringLiteral("velkora-test-") + filePath(QString()); }
    // Standard output goes to this file (a pseudo-terminal's device) instead of stdout.txt.
    void setOutputPath(const QString &path) { m_outputPath = path; }
    // Standard input comes from this file (a pseudo-terminal's device) instead of a pipe.
    void setInputPath(const QString &path) { m_inputPath = path; }

    // Exit code of the helper program; -1 when it did not end normally within 30 s.
    int runHelper(const QString &program, const QStringList &arguments);
    int setupSimulator(const QString &config);
    int ctl(const QStringList &arguments);

    bool start(const QString &options, const QStringList &steps);
    // The program itself, without a scripted user or a transcript.
    bool startProgram(const QString &program, const QStringList &arguments);

    bool running() const { return m_process.state() != QProcess::NotRunning; }

    // Lets the script go past its next "go" step.
    void go();
    // Writes to the program's standard input; closeInput ends it.
    void input(const QByteArray &bytes);
    void closeInput() { m_process.closeWriteChannel(); }
    void sendSignal(int signal);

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

    // A transcript line of this kind whose value contains the text (a worker line: begins with
    // the signal's whole name), at or after index from.
    int indexOf(const QString &kind, const QString &value = QString(), int from = 0) const;
    // Waits for a line after the one the previous wait found, so that a script may repeat a
    // step.
    bool waitForLine(const QString &kind, const QString &value = QString(), int timeout_ms = 60000);
    bool waitForStep(const QString &step, int timeout_ms = 60000);
    bool waitForLog(const QString &text, int timeout_ms = 60000);
    // Waits until the worker has started `count` more polls from now (each one a listing of
    // the devices), so that a test can let several polls pass. A worker watching a device it
    // could not identify polls without a word: see waitForEmulatorListings.
    bool waitForPolls(int count, int timeout_ms = 30000);
    // Waits until dfu-util has listed the emulated devices `count` more times from now.
    bool waitForEmulatorListings(int count, int timeout_ms = 30000);

    // Waits for the end; the time since the last go() or sendSignal() is kept.
    bool waitForEnd(int timeout_ms = 60000);
    qint64 endedAfterMs() const { return m_endedAfterMs; }
    // The measured times of the run, for the test log.
    QString timing() const;
    bool exitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    int exitCode() const { return m_process.exitCode(); }
    qint64 processId() const { return m_process.processId(); }

    QList<TranscriptEntry> transcript() const;
    // The values of one kind, in order.
    QStringList values(const QString &kind) const;
    // The last value of one kind: the state the window was left in.
    QString last(const QString &kind) const;
    // Empty when the lines "kind value-part" occur in this order (others may come between),
    // else the first one missing.
    QString missingInOrder(const QStringList &expected) const;

    QString errorText() const;
    QStringList errorLines() const { return errorText().split(QLatin1Char('\n')); }

    // Every process, but this one, whose environment carries this run's mark.
    QList<qint64> leftoverProcesses() const;
    // While the program runs: whether a process of its own besides itself exists (a tool run),
    // or only the program is left.
    // A child besides the program itself; with an argument, one whose command line holds it
    // (the write is the tool run with "-D").
    bool waitForToolProcess(int timeout_ms, const QString &argument = QString());
    bool waitForNoToolProcess(int timeout_ms);
    // Waits, checking every millisecond, until a file of this name is in the work area, or with
    // an empty name until the work area exists.
    bool waitForWorkAreaFile(const QString &name, int timeout_ms);
    // Waits up to a second for processes that were killed to disappear.
    QList<qint64> remainingProcesses() const;
    QStringList workAreas() const;

    // Empty when the run ended with the exit status, left no process and no work area.
    QString cleanEndProblem(int expected_exit = 0);
    static QString commandLine(qint64 pid);

    // The transcript and the end of the error stream, for failure messages.
    QString summary() const;

private:
    QTemporaryDir m_dir;
    QString m_mark;
    QProcessEnvironment m_env;
    QString m_outputPath;
    QString m_inputPath;
    QProcess m_process;
    QElapsedTimer m_trigger;
    qint64 m_endedAfterMs = -1;
    int m_cursor = 0;
    // The transcript read so far: the file only grows, so each look reads what is new.
    mutable QList<TranscriptEntry> m_transcript;
    mutable qint64 m_transcriptRead = 0;
};
