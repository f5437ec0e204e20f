#include "app/application.h"
#include "app/resources.h"
#include "app/terminationsignals.h"
#include "device/dfutool.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    hold_termination_signals();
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
