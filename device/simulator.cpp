/*
 * Builds a DfuTool whose commands all start the simulator script, through a shell where the
 * platform needs one. Each command's stored entry is rewritten so that the script learns which
 * command it plays and still gets the arguments the entry held. Choosing a configuration goes
 * through run_tool, which uses the current tool, so the simulated tool must be installed as that
 * one first.
 */
#include "device/simulator.h"

#include "device/scriptshell.h"
#include "device/toolplace.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace simulator {

const QString &simulator_directory()
{
    // Worked out on the first call and kept, so the returned reference stays valid; the path fixed
    // at build time serves when no installed copy is found.
    static const QString directory = [] {
        const QString installed = installed_simulator_directory();
        return installed.isEmpty() ? QStringLiteral(VELKORA_SIMULATOR_DIR) : installed;
    }();
    return directory;
}

QString simulator_script_path()
{
    return simulator_directory() + QStringLiteral("/dfu-util_simulator.sh");
}

void use_simulator_for(DfuTool &tool, ToolCommand command, const QString &name, bool fast_progress)
{
    CommandSpec entry = tool.command(command);
    // Without a shell to run it, the script stays the program: it fails to start, as a missing
    // script does.
    const script_shell::Launch launch = script_shell::launch_for(simulator_script_path());
    entry.program = launch.program.isEmpty() ? simulator_script_path() : launch.program;
    QStringList arguments = launch.program.isEmpty() ? QStringList() : launch.arguments;
    arguments << QStringLiteral("--dfu-util-command") << name;
    if (fast_progress)
        arguments << QStringLiteral("--fast-progress");
    // For "list" with fast progress under bash.exe, the arguments become the script,
    // --dfu-util-command, list, --fast-progress, then the entry's own. A second call for the same
    // command would wrap the already wrapped entry.
    arguments += entry.arguments;
    entry.arguments = arguments;
    tool.set_command(command, entry);
}

DfuTool setup_simulator(bool fast_progress)
{
    DfuTool tool;
    tool.set_simulated(true);
    use_simulator_for(tool, cmd_list, QStringLiteral("list"), fast_progress);
    use_simulator_for(tool, cmd_version, QStringLiteral("version"), fast_progress);
    use_simulator_for(tool, cmd_upload_otp, QStringLiteral("upload_OTP"), fast_progress);
    // Both firmware reads go under the same name, so the script can tell them apart only by the
    // arguments that follow.
    use_simulator_for(tool, cmd_upload_fw_info, QStringLiteral("upload_FW"), fast_progress);
    use_simulator_for(tool, cmd_upload_fw, QStringLiteral("upload_FW"), fast_progress);
    use_simulator_for(tool, cmd_download_fw, QStringLiteral("download_FW"), fast_progress);
    use_simulator_for(tool, cmd_setup_config, QStringLiteral("setup_prepared_config"),
                      fast_progress);
    return tool;
}

QString unavailable_reason()
{
    const QString shell = script_shell::missing_text();
    if (!shell.isEmpty())
        return shell;
    // Where the script is not installed with the programs, a missing one is not reported here and
    // shows only when a command fails to start.
    if (simulator_installed_with_programs() && !QFileInfo(simulator_script_path()).isFile())
        return QStringLiteral("simulator mode needs its script, which is not installed with the "
                              "programs: %1 is missing")
            .arg(QDir::toNativeSeparators(simulator_script_path()));
    return QString();
}

int setup_simulation_config(const QString &config_name)
{
    // A failure is only logged, so the caller must look at the code; -1 means the script was
    // cancelled, never started or did not exit normally.
    const int exit_code = run_tool(cmd_setup_config, { config_name }).exit_code;
    if (exit_code != 0)
        qInfo() << "Failed to setup simulation config " << config_name << "with code" << exit_code;
    return exit_code;
}

} // namespace simulator
