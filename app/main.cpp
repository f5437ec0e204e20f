#include "app/application.h"
#include "app/options.h"
#include "app/resources.h"
#include "app/terminationsignals.h"
#include "device/dfutool.h"
#include "device/qthandover.h"

#include <QApplication>

#include <cstring>

namespace {

// Help and version print and end before any window exists, so that they also work where no
// display is (a terminal over ssh, a package check).
bool asks_for_text_only(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        for (const char *option : { "-h", "--help", "--help-all", "-v", "--version" }) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    announce_qt_handovers();
    hold_termination_signals();
    if (asks_for_text_only(argc, argv)) {
        QCoreApplication app(argc, argv);
        parse_options(&app);
        return 0;
    }
    init_resources();
    int status = 1;
    {
        QApplication app(argc, argv);
        // The device tool of this run, chosen at start-up; every tool run uses it.
        DfuTool tool;
        const ToolScope installed(tool);
        if (set_up_application(tool))
            status = tear_down_application(app.exec());
    }
    return status;
}
