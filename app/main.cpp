#include "app/application.h"
#include "app/resources.h"
#include "app/terminationsignals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    hold_termination_signals();
    init_resources();
    int status = 1;
    {
        QApplication app(argc, argv);
        if (set_up_application())
            status = tear_down_application(app.exec());
    }
    return status;
}
