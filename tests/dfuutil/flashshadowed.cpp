// velkora-flash as flash/flash_main.cpp starts it, but with the payload's files shadowed by those
// of the binary resource named in VELKORA_APPDRIVER_RESOURCES (as the appdriver does for the
// window): the version matrix runs it with an older dfu-util in place of the embedded one.
// Test-only; the shipped program has no way to run another tool.

#include "device/payloadresources.h"
#include "flash/flashprogram.h"
#include "startup/terminationsignals.h"
#include "threads/qthandover.h"

#include <QCoreApplication>
#include <QResource>

#include <cstdio>

// Registers the resources ahead of the compiled-in ones: a path registered first wins.
// Outside any namespace, as the resource macros require.
static bool shadow_resources(const QString &path)
{
    Q_CLEANUP_RESOURCE(velkora_payload);
    return QResource::registerResource(path);
}

int main(int argc, char *argv[])
{
    announce_qt_handovers();
    hold_termination_signals();
    const QString shadow = qEnvironmentVariable("VELKORA_APPDRIVER_RESOURCES");
    // Never the embedded tool in its place: the test would pass for the wrong version.
    if (shadow.isEmpty() || !shadow_resources(shadow)) {
        std::fprintf(stderr, "velkora-flash-shadowed: cannot register '%s'\n", qPrintable(shadow));
        return 1;
    }
    init_payload_resources();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velkora-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELKORA_VERSION));
    return run_flash_program(app);
}
