#include "device/dfutool.h"
#include "gui/fontwarmup.h"
#include "startup/options.h"
#include "startup/terminationsignals.h"
#include "threads/qthandover.h"
#include "window/application.h"
#include "window/resources.h"

#include <QApplication>

namespace {

// Help, the version and a command line the parser refuses are answered before any window
// exists, so that they also work where no display is (a terminal over ssh, a package check).
bool needs_no_display(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return !command_line_runs_window(arguments);
}

} // namespace

int main(int argc, char *argv[])
{
    announce_qt_handovers();
    hold_termination_signals();
    if (needs_no_display(argc, argv)) {
        QCoreApplication app(argc, argv);
        // Prints the help, the version or what is wrong, and ends the process.
        parse_options(&app);
        return 0;
    }
    // Started first: it runs while the application object is built.
    FontWarmUp fonts;
    init_resources();
    int status = 1;
    {
        QApplication app(argc, argv);
        // The device tool of this run, chosen at start-up; every tool run uses it.
        DfuTool tool;
        const ToolScope installed(tool);
        if (set_up_application(tool, &fonts))
            status = tear_down_application(app.exec());
        else
            status = start_up_failure_status;
    }
    return status;
}
