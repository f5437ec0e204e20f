/*
 * Parses the options first, since that may end the process before a tool or payload is prepared.
 */
#include "app/application.h"

#include "app/options.h"

#include <QApplication>
#include <QDebug>

bool set_up_application()
{
    parse_options(qApp);
    select_tool();
    prepare_payload();
    return true;
}

int tear_down_application(int exec_result)
{
    qInfo() << "app.exec() returns: " << exec_result;
    return exec_result;
}

void start_worker() {}
