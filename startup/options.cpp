#include "startup/options.h"

#include "device/simulator.h"
#include "device/toolplace.h"
#include "device/toolrunner.h"
#include "device/workarea.h"
#include "threads/qthandover.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QStorageInfo>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

bool use_log_window = false;

static const char *bool_text(bool value)
{
    return value ? "true" : "false";
}

Switches parse_options(QCoreApplication *app)
{
    return parse_options(app->arguments());
}

namespace {

struct Options {
    QCommandLineOption use_simulator { { QStringLiteral("s"), QStringLiteral("use-simulator") },
                                       QStringLiteral("Use simulated device interaction.") };
    QCommandLineOption no_use_simulator {
        { QStringLiteral("S"), QStringLiteral("no-use-simulator") },
        QStringLiteral("Disable use of simulated device interaction.")
    };
    QCommandLineOption log_window { { QStringLiteral("l"), QStringLiteral("use-log-window") },
                                    QStringLiteral(
                                        "Enable use of log window (open it with Ctrl-l)") };
    QCommandLineParser parser;
    QCommandLineOption help = parser.addHelpOption();
    QCommandLineOption version = parser.addVersionOption();

    Options()
    {
        // Simulator mode is offered only where it can run; asked for, the window says why not.
        if (!simulator::unavailable_reason().isEmpty()) {
            use_simulator.setFlags(QCommandLineOption::HiddenFromHelp);
            no_use_simulator.setFlags(QCommandLineOption::HiddenFromHelp);
        }
        parser.addOptions({ use_simulator, no_use_simulator, log_window });
        parser.setApplicationDescription(QStringLiteral(
            "Upgrades the firmware of a Velkora device connected in its USB bootloader."));
    }
};

// As the parser reports an unknown option: a line on the error stream, then status 1.
[[noreturn]] void refuse_argument(const QString &argument)
{
    const QString text = QCoreApplication::applicationName()
        + QStringLiteral(": Unexpected argument '%1'.\n").arg(argument);
    std::fputs(qPrintable(text), stderr);
    std::exit(EXIT_FAILURE);
}

} // namespace

bool command_line_runs_window(const QStringList &arguments)
{
    Options options;
    return options.parser.parse(arguments) && options.parser.positionalArguments().isEmpty()
        && !options.parser.isSet(options.help) && !options.parser.isSet(options.version)
        && !options.parser.isSet(QStringLiteral("help-all"));
}

Switches parse_options(const QStringList &arguments)
{
    Options options;
    QCommandLineParser &parser = options.parser;
    const QCommandLineOption &use_simulator = options.use_simulator;
    const QCommandLineOption &no_use_simulator = options.no_use_simulator;
    const QCommandLineOption &log_window_option = options.log_window;
    // Asked for, help and the version are printed and the program ends with status 0.
    QCoreApplication::setApplicationVersion(QStringLiteral(VELKORA_VERSION));
    // Reports an unknown option on the error stream and exits with status 1.
    parser.process(arguments);
    // The window takes no words of its own: one is refused as an unknown option is.
    if (!parser.positionalArguments().isEmpty())
        refuse_argument(parser.positionalArguments().constFirst());

    const bool no_sim_set = parser.isSet(no_use_simulator);
    const bool sim_set = parser.isSet(use_simulator);
    Switches switches;
    qDebug().nospace().noquote() << "Initial value of 'simulator::use'="
                                 << bool_text(switches.use_simulator)
                                 << ", isSet('-s')=" << bool_text(sim_set)
                                 << ", isSet('-S')=" << bool_text(no_sim_set);
    // -S wins over -s.
    switches.use_simulator = sim_set && !no_sim_set;
    switches.use_log_window = parser.isSet(log_window_option);
    if (switches.use_log_window)
        use_log_window = true;
    return switches;
}

DfuTool select_tool(bool use_simulator)
{
    if (use_simulator) {
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
        return simulator::setup_simulator(false);
    }
    qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
    const QString installed = installed_tool_directory();
    DfuTool tool = DfuTool::in_directory(installed.isEmpty() ? work_dir.path() : installed);
    tool.set_work_directory(work_dir.path());
    if (!installed.isEmpty())
        qInfo().noquote() << "Will run the installed tool in place:"
                          << QDir::toNativeSeparators(tool.program(cmd_version));
    return tool;
}

PreparedTool prepare_payload()
{
#ifdef DEBUG
    const char *debug_state = "defined";
#else
    const char *debug_state = "not defined";
#endif
    qInfo().noquote() << "Compiled for platform (OS):" << platform_text(build_platform())
                      << "with 'DEBUG'" << debug_state;
    // A tool installed beside the program runs in place; only the firmware goes to the work area.
    const bool installed = !installed_tool_directory().isEmpty();
    const QList<PayloadFile> payload = installed
        ? QList<PayloadFile> { firmware_dfu, firmware_bin }
        : QList<PayloadFile> { firmware_dfu, firmware_bin, dfu_util_exe };
    ToolCheck check;
    check.parent = WorkDir::parentPath();
    check.work_area_valid = work_dir.isValid();
    check.work_area_error = work_dir.errorString();
    check.extracted = extract_payload(payload, true);
    if (!check.extracted) {
        const QStorageInfo storage(check.work_area_valid ? work_dir.path() : check.parent);
        check.bytes_available = storage.isValid() ? storage.bytesAvailable() : -1;
        check.bytes_needed = payload_size(payload);
    }
    check.tool_path = installed ? installed_tool_directory() + QStringLiteral("/dfu-util.exe")
                                : tool_executable_path();
    if (!installed)
        make_executable(check.tool_path);
    PreparedTool prepared;
    ToolResult run;
    check.answered = run_execution_test(execution_test_limit_ms, &prepared.version_line, &run);
    // Only a tool of ours that was there to start says it cannot: without a work area the
    // reason is the work area.
    if (check.extracted)
        check.start_error = run.start_error;
    prepared.fault = find_tool_fault(check);
    return prepared;
}

bool run_execution_test(int limit_ms, QString *version_line, ToolResult *run)
{
    // A tool that never answers cannot hold the window back: start-up goes on after the limit.
    std::atomic<bool> done { false };
    const bool in_time = run_bounded(
        [&done, version_line, run] {
            QString line;
            ToolResult result;
            execution_test(&line, &result);
            // run_bounded joins the thread in every case before it returns.
            if (version_line)
                *version_line = line;
            if (run)
                *run = result;
            done = true;
        },
        limit_ms);
    if (!in_time)
        qInfo() << "The execution test did not end within" << limit_ms << "ms";
    return in_time && done;
}

QString tool_version_line()
{
    QString line;
    run_bounded(
        [&line] {
            const ToolResult result = run_tool(cmd_version);
            if (result.exit_code == 0)
                line = result.output.section(QLatin1Char('\n'), 0, 0).trimmed();
        },
        execution_test_limit_ms);
    return line;
}

bool run_bounded(const std::function<void()> &work, int limit_ms)
{
    QThread *thread = QThread::create(work);
    thread->start();
    const bool in_time = thread->wait(QDeadlineTimer(limit_ms));
    if (!in_time) {
        thread->requestInterruption();
        thread->wait();
    }
    joined_thread(thread);
    delete thread;
    return in_time;
}
