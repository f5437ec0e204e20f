#include "device/toolrunner.h"

#include "device/buildplatform.h"
#include "device/childprocess.h"
#include "device/workarea.h"

#include <QDebug>
#include <QProcess>
#include <QThread>

#include <atomic>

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

const QString expected_version_text
    = QStringLiteral("dfu-util 0.9\n"
                     "\n"
                     "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                     "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                     "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                     "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                     "\n");

namespace {

std::atomic<bool> all_runs_cancelled { false };
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

bool cancel_requested()
{
    return all_runs_cancelled.load() || QThread::currentThread()->isInterruptionRequested();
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

ToolResult run_tool(ToolCommand command, const QStringList &extra_arguments,
                    const ToolProgress::Report &progress)
{
    const CommandSpec entry = command_table.value(command);
    const QString program = program_of(entry);
    const QStringList arguments = entry.arguments + extra_arguments;
    // Without a work area there is no tool of ours to run, and a bare name would start
    // whatever the search path holds.
    if (!work_dir.isValid()) {
        qInfo() << "Failed to start" << program << "no work area:" << work_dir.errorString();
        return { -1, QString(), QString() };
    }
    if (command != cmd_list)
        qInfo() << "Start " << program << arguments;

    ChildProcess child;
    if (!child.start(program, arguments)) {
        qInfo() << "Failed to start" << program << child.errorString();
        return { -1, QString(), QString() };
    }

    ToolProgress bars(progress);
    const ChildProcess::Chunk on_output = [&bars](const QByteArray &chunk) { bars.feed(chunk); };
    // A write cut half-way leaves the flash partly written: a stop waits for it to end.
    const ChildProcess::CancelCheck first_cancel
        = command == cmd_download_fw ? ChildProcess::CancelCheck() : cancel_requested;
    ChildProcess::Outcome outcome = child.wait(tool_timeout_ms, first_cancel, on_output);
    if (outcome == ChildProcess::Outcome::timed_out) {
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << QProcess::NormalExit << "and output:" << text_before_zero(child.output());
        qInfo() << "will wait again, forever";
        outcome = child.wait(-1, cancel_requested, on_output);
    }
    if (outcome == ChildProcess::Outcome::cancelled && child.kill_group()) {
        qInfo() << "Cancelled" << program << arguments;
        return { -1, text_before_zero(child.output()), text_before_zero(child.errors()) };
    }

    ToolResult result;
    result.exit_code = child.exit_code();
    result.output = text_before_zero(child.output());
    result.errors = text_before_zero(child.errors());
    if (result.exit_code != 0)
        qInfo() << "Exit with" << result.exit_code << "from" << program << arguments
                << "returned:" << result.output;
    return result;
}

void cancel_all_tool_runs()
{
    all_runs_cancelled = true;
}

bool tool_runs_cancelled()
{
    return all_runs_cancelled.load();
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
