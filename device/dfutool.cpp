#include "device/dfutool.h"

#include "device/buildplatform.h"
#include "device/childprocess.h"
#include "device/workarea.h"

#include <QDebug>
#include <QProcess>

#include <atomic>

namespace {

std::atomic<const DfuTool *> installed { nullptr };

} // namespace

const QMap<ToolCommand, CommandSpec> &DfuTool::standard_commands()
{
    static const QMap<ToolCommand, CommandSpec> commands = {
        { cmd_version, { QStringLiteral("dfu-util"), { QStringLiteral("-V") } } },
        { cmd_list, { QStringLiteral("dfu-util"), { "-d", "0483", "-l" } } },
        { cmd_upload_otp,
          { QStringLiteral("dfu-util"),
            { "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U" } } },
        { cmd_upload_fw_info,
          { QStringLiteral("dfu-util"),
            { "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U" } } },
        { cmd_upload_fw, { QStringLiteral("dfu-util"), { "-d", "0483", "-a", "0" } } },
        { cmd_download_fw,
          { QStringLiteral("dfu-util"),
            { "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D" } } },
        { cmd_setup_config, { QStringLiteral("dfu-util"), {} } },
    };
    return commands;
}

DfuTool::DfuTool() : m_commands(standard_commands()) { }

DfuTool DfuTool::in_directory(const QString &directory)
{
    DfuTool tool;
    tool.m_directory = directory;
    return tool;
}

QString DfuTool::program(ToolCommand command) const
{
    const CommandSpec entry = m_commands.value(command);
    if (m_directory.isEmpty())
        return entry.program;
    QString program = m_directory + QLatin1Char('/') + entry.program;
    // Only Windows completes the name with the suffix of the extracted file.
    if (build_platform() != windows)
        program += QStringLiteral(".exe");
    return program;
}

ToolResult DfuTool::run(ToolCommand command, const QStringList &extra_arguments,
                        const ToolProgress::Report &progress) const
{
    const QString program = this->program(command);
    const QStringList arguments = m_commands.value(command).arguments + extra_arguments;
    // Without a work area there is no tool of ours to run, and a bare name would start
    // whatever the search path holds.
    if (!work_dir.isValid()) {
        qInfo() << "Failed to start" << program << "no work area:" << work_dir.errorString();
        return { -1, QString(), QString(), QStringLiteral("no work area") };
    }
    if (command != cmd_list)
        qInfo() << "Start " << program << arguments;

    ChildProcess child;
    if (!child.start(program, arguments)) {
        qInfo() << "Failed to start" << program << child.errorString();
        const QString why = child.errorString();
        return { -1, QString(), QString(),
                 why.isEmpty() ? QStringLiteral("it did not start") : why };
    }

    ToolProgress bars(progress);
    const ChildProcess::Chunk on_output = [&bars](const QByteArray &chunk) { bars.feed(chunk); };
    // A write cut half-way leaves the flash partly written: a stop waits for it to end.
    const ChildProcess::CancelCheck cancel = tool_run_cancel_requested;
    const ChildProcess::CancelCheck first_cancel
        = command == cmd_download_fw ? ChildProcess::CancelCheck() : cancel;
    ChildProcess::Outcome outcome = child.wait(m_timeout_ms, first_cancel, on_output);
    if (outcome == ChildProcess::Outcome::timed_out) {
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << QProcess::NormalExit << "and output:" << text_before_zero(child.output());
        qInfo() << "will wait again, forever";
        outcome = child.wait(-1, cancel, on_output);
    }
    if (outcome == ChildProcess::Outcome::cancelled && child.kill_group()) {
        qInfo() << "Cancelled" << program << arguments;
        return { -1, text_before_zero(child.output()), text_before_zero(child.errors()),
                 QString() };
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

ToolScope::ToolScope(const DfuTool &tool) : m_previous(installed.exchange(&tool)) { }

ToolScope::~ToolScope()
{
    installed = m_previous;
}

const DfuTool &current_tool()
{
    static const DfuTool search_path;
    const DfuTool *tool = installed.load();
    return tool ? *tool : search_path;
}
