#include "device/toolrunner.h"

#include "device/buildplatform.h"
#include "device/workarea.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

QMap<ToolCommand, CommandSpec> command_table = {
    { cmd_version, { QStringLiteral("dfu-util"), { QStringLiteral("-V") } } },
    { cmd_list, { QStringLiteral("dfu-util"), { "-d", "0483", "-l" } } },
    { cmd_upload_otp,
      { QStringLiteral("dfu-util"), { "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U" } } },
    { cmd_upload_fw_info,
      { QStringLiteral("dfu-util"), { "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U" } } },
    { cmd_upload_fw, { QStringLiteral("dfu-util"), { "-d", "0483", "-a", "0" } } },
    { cmd_download_fw,
      { QStringLiteral("dfu-util"), { "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D" } } },
    { cmd_setup_config, { QStringLiteral("dfu-util"), {} } },
};

QString tool_directory;
int tool_timeout_ms = 30000;

const QString expected_version_text = QStringLiteral(
        "dfu-util 0.9\n"
        "\n"
        "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
        "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
        "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
        "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
        "\n");

namespace {

// Starts the child as the leader of its own process group, so a cancel reaches
// everything the child started.
class GroupProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

enum class WaitOutcome { finished, timed_out, cancelled };

std::atomic<bool> all_runs_cancelled { false };
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

bool cancel_requested()
{
    return all_runs_cancelled.load() || QThread::currentThread()->isInterruptionRequested();
}

// Waits in short slices so a cancel from another thread is seen within a few tens of ms.
// A negative limit waits until the child ends or the run is cancelled; an uncancellable wait
// ends only when the child does or the limit is reached.
WaitOutcome wait_for(QProcess &process, int limit_ms, bool cancellable)
{
    constexpr int slice_ms = 20;
    QElapsedTimer elapsed;
    elapsed.start();
    while (process.state() != QProcess::NotRunning) {
        // A child that has just ended is not cancelled.
        if (cancellable && cancel_requested() && !process.waitForFinished(0))
            return WaitOutcome::cancelled;
        if (limit_ms >= 0 && elapsed.elapsed() >= limit_ms)
            return WaitOutcome::timed_out;
        process.waitForFinished(slice_ms);
    }
    return WaitOutcome::finished;
}

// Kills the child and everything it started; true when the kill ended it, false when it had
// exited by itself in the meantime.
bool kill_group(QProcess &process)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process.kill();
    process.waitForFinished(5000);
    return process.exitStatus() == QProcess::CrashExit;
}

QString program_of(const CommandSpec &entry)
{
    if (tool_directory.isEmpty())
        return entry.program;
    QString program = tool_directory + QLatin1Char('/') + entry.program;
    // Only Windows completes the name with the suffix of the extracted file.
    if (build_platform() != windows)
        program += QStringLiteral(".exe");
    return program;
}

} // namespace

ToolResult run_tool(ToolCommand command, const QStringList &extra_arguments)
{
    const CommandSpec entry = command_table.value(command);
    const QString program = program_of(entry);
    const QStringList arguments = entry.arguments + extra_arguments;
    // Without a work area there is no tool of ours to run, and a bare name would start
    // whatever the search path holds.
    if (!work_dir.isValid()) {
        qInfo() << "Failed to start" << program << "no work area:" << work_dir.errorString();
        return { -1, QString() };
    }
    if (command != cmd_list)
        qInfo() << "Start " << program << arguments;

    GroupProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        qInfo() << "Failed to start" << program << process.errorString();
        return { -1, QString() };
    }

    // A write cut half-way leaves the flash partly written: a stop waits for it to end.
    const bool cancellable = command != cmd_download_fw;
    QByteArray output;
    WaitOutcome outcome = wait_for(process, tool_timeout_ms, cancellable);
    if (outcome == WaitOutcome::timed_out) {
        output = process.readAllStandardOutput();
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << process.exitStatus() << "and output:" << text_before_zero(output);
        qInfo() << "will wait again, forever";
        outcome = wait_for(process, -1, true);
    }
    if (outcome == WaitOutcome::cancelled && kill_group(process)) {
        qInfo() << "Cancelled" << program << arguments;
        return { -1, text_before_zero(output + process.readAllStandardOutput()) };
    }
    output += process.readAllStandardOutput();

    ToolResult result;
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = text_before_zero(output);
    if (result.exit_code != 0)
        qInfo() << "Exit with" << result.exit_code << "from" << program << arguments
                << "returned:" << result.output;
    return result;
}

void cancel_all_tool_runs()
{
    all_runs_cancelled = true;
}

bool execution_test()
{
    const ToolResult result = run_tool(cmd_version);
    QString output = result.output;
    if (build_platform() == windows)
        output.remove(QLatin1Char('\r'));
    const bool as_expected = output == expected_version_text;
    qInfo() << "Result of execution test: status was" << (result.exit_code == 0 ? "ok" : "bad")
            << "and output:" << (as_expected ? QStringLiteral("as expected") : output);
    return result.exit_code == 0 && as_expected;
}
