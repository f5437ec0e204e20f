#include "device/dfutool.h"

#include "device/buildplatform.h"
#include "device/childprocess.h"
#include "device/workarea.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <atomic>

namespace {

// Not owned here; null makes current_tool() fall back to the plain dfu-util.
std::atomic<const DfuTool *> installed { nullptr };

} // namespace

const QMap<ToolCommand, CommandSpec> &DfuTool::standard_commands()
{
    // Entries ending in -U or -D need the file path as the first extra argument; cmd_upload_fw has
    // neither, so its caller adds the range and -U itself.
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
    // The file in the directory keeps Windows' suffix on every platform.
    QString program = m_directory + QLatin1Char('/') + entry.program;
    if (!program.endsWith(QLatin1String(".exe")))
        program += QStringLiteral(".exe");
    return program;
}

QStringList relative_to_directory(const QStringList &arguments, const QString &directory)
{
    if (directory.isEmpty())
        return arguments;
    const QString prefix = QDir::cleanPath(directory) + QLatin1Char('/');
    QStringList result;
    for (const QString &argument : arguments) {
        // Either separator: this serves Windows, whose paths may come with both.
        const QString path = QDir::cleanPath(QString(argument).replace('\\', '/'));
        const bool inside = path.startsWith(prefix, Qt::CaseInsensitive) && path != prefix;
        result << (inside ? QDir::toNativeSeparators(path.mid(prefix.size())) : argument);
    }
    return result;
}

QStringList DfuTool::child_arguments(ToolCommand command, const QStringList &extra_arguments) const
{
    const QStringList arguments = m_commands.value(command).arguments + extra_arguments;
    if (build_platform() != windows)
        return arguments;
    return relative_to_directory(arguments, m_work_directory);
}

ToolResult DfuTool::run(ToolCommand command, const QStringList &extra_arguments,
                        const ToolProgress::Report &progress) const
{
    const QString program = this->program(command);
    const QStringList arguments = child_arguments(command, extra_arguments);
    // Without a work area there is no tool of ours to run, and a bare name would start
    // whatever the search path holds.
    if (!work_dir.isValid()) {
        qInfo() << "Failed to start" << program << "no work area:" << work_dir.errorString();
        return { -1, QString(), QString(), QString(), QStringLiteral("no work area") };
    }
    // A work area renamed or replaced since it was made holds what someone else put there.
    if (!m_directory.isEmpty() && m_directory == work_dir.path() && !work_dir.intact()) {
        qWarning() << "Failed to start" << program
                   << ": the work area is no longer the directory this program made";
        return { -1, QString(), QString(), QString(),
                 QStringLiteral("the work area is no longer the directory this program made") };
    }
    if (command != cmd_list)
        qInfo() << "Start " << program << arguments;

    ChildProcess child;
    if (!child.start(program, arguments, m_work_directory)) {
        qInfo() << "Failed to start" << program << child.errorString();
        const QString why = child.errorString();
        return { -1, QString(), QString(), QString(),
                 why.isEmpty() ? QStringLiteral("it did not start") : why };
    }

    ToolProgress bars(progress);
    const ChildProcess::Chunk on_output = [&bars](const QByteArray &chunk) { bars.feed(chunk); };
    // A write cut half-way leaves the flash partly written: no stop ever cuts it.
    const bool writing = command == cmd_download_fw;
    const ChildProcess::CancelCheck cancel = writing
        ? ChildProcess::CancelCheck()
        : ChildProcess::CancelCheck(tool_run_cancel_requested);
    ChildProcess::Outcome outcome = child.wait(m_timeout_ms, cancel, on_output);
    QString hung;
    if (outcome == ChildProcess::Outcome::timed_out) {
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << QProcess::NormalExit << "and output:" << text_before_zero(child.output());
        qInfo() << "will wait again, forever";
        const int more_ms = second_wait_ms(command);
        qInfo().noquote() << QStringLiteral("Waiting at most %1 s more for %2")
                                 .arg(more_ms / 1000.0)
                                 .arg(command_text(program, arguments));
        outcome = child.wait(more_ms, cancel, on_output);
        if (outcome == ChildProcess::Outcome::timed_out) {
            const int total_ms = m_timeout_ms + more_ms;
            hung = hung_text(program, arguments, total_ms);
            if (writing)
                outcome = wait_for_endless_write(child, hung, on_output);
            else
                return end_hung(child, hung);
        }
    }
    if (outcome == ChildProcess::Outcome::cancelled && child.kill_group()) {
        qInfo() << "Cancelled" << program << arguments;
        return { -1, text_before_zero(child.output()), text_before_zero(child.errors()), QString(),
                 QString() };
    }

    ToolResult result;
    result.exit_code = child.exit_code();
    result.output = text_before_zero(child.output());
    result.errors = text_before_zero(child.errors());
    result.hung = hung;
    if (result.exit_code != 0)
        qInfo() << "Exit with" << result.exit_code << "from" << program << arguments
                << "returned:" << result.output;
    return result;
}

int DfuTool::second_wait_ms(ToolCommand command) const
{
    switch (command) {
    case cmd_download_fw:
        return qMax(0, m_write_limit_ms - m_timeout_ms);
    case cmd_version:
    case cmd_list:
        return m_list_wait_ms;
    default:
        return m_read_wait_ms;
    }
}

ToolResult DfuTool::end_hung(ChildProcess &child, const QString &hung)
{
    child.kill_group();
    qWarning().noquote() << hung << "; it was ended";
    return { -1, text_before_zero(child.output()), text_before_zero(child.errors()), hung,
             QString() };
}

ChildProcess::Outcome DfuTool::wait_for_endless_write(ChildProcess &child, const QString &hung,
                                                      const ChildProcess::Chunk &on_output)
{
    // The write is never cut: the operator learns what it means and chooses.
    qCritical().noquote() << hung
            + QStringLiteral(
                  ": the write does not end. The unit's flash is incomplete until it does and "
                  "the unit is not usable: leave it plugged in; wait for the write to end, or end "
                  "dfu-util (process %1) yourself; then write the unit again.")
                  .arg(child.process_id());
    return child.wait(-1, ChildProcess::CancelCheck(), on_output);
}

QString command_text(const QString &program, const QStringList &arguments)
{
    QString name = QFileInfo(program).fileName();
    if (name.endsWith(QLatin1String(".exe")))
        name.chop(4);
    return (QStringList { name } + arguments).join(QLatin1Char(' '));
}

QString hung_text(const QString &program, const QStringList &arguments, int waited_ms)
{
    return QStringLiteral("hung tool: %1 did not end within %2 s")
        .arg(command_text(program, arguments))
        .arg(waited_ms / 1000.0);
}

// Keeps the address, not a copy, so the tool must outlive the scope. Nested scopes must end in
// reverse order, since each one puts back the pointer it found.
ToolScope::ToolScope(const DfuTool &tool) : m_previous(installed.exchange(&tool)) { }

ToolScope::~ToolScope()
{
    installed = m_previous;
}

const DfuTool &current_tool()
{
    // Static, so the returned reference stays valid after the call.
    static const DfuTool search_path;
    const DfuTool *tool = installed.load();
    return tool ? *tool : search_path;
}
