/*
 * Starts velkora-flash: handovers, termination signals and payload resources are set up before the
 * application object exists, then run_flash_program() runs and gives the exit status.
 */
#include "device/payloadresources.h"
#include "flash/flashprogram.h"
#include "startup/terminationsignals.h"
#include "threads/qthandover.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    announce_qt_handovers();
    hold_termination_signals();
    init_payload_resources();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velkora-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELKORA_VERSION));
    return run_flash_program(app);
}
