// The window's program as window/main.cpp starts it, with the payload's files shadowed by those of
// the binary resource named in VELKORA_APPDRIVER_RESOURCES and a user who clicks the install
// button once it is offered, and "Install the USB driver" each time it is offered. With
// VELKORA_DRIVER_STANDIN, the driver query answers the service named in that file ("-": none),
// the signed driver package counts as present and VELKORA_PNPUTIL names the pnputil.exe that
// runs elevated; the window's picture at the first offer goes to VELKORA_WINDOW_PICTURE. It
// prints every change of the status line and of the bar, ends
// when the bar says "Done" (status 0) or after VELKORA_WINDOW_LIMIT_S seconds (status 1), and
// is run under Wine with -platform offscreen. Test-only.

#include "device/dfutool.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "startup/terminationsignals.h"
#include "window/application.h"
#include "window/driveroffer.h"
#include "window/resources.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QResource>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtPlugin>

#include <cstdio>

Q_IMPORT_PLUGIN(QOffscreenIntegrationPlugin)

// Registers the resources ahead of the compiled-in ones: a path registered first wins.
// Outside any namespace, as the resource macros require.
static bool shadow_resources(const QString &path)
{
    Q_CLEANUP_RESOURCE(velkora_payload);
    Q_CLEANUP_RESOURCE(velkora_window);
    return QResource::registerResource(path);
}

// The driver query and pnputil replaced as the variables say; the elevated run is Windows' own.
static void use_driver_stand_ins()
{
    const QString standin = qEnvironmentVariable("VELKORA_DRIVER_STANDIN");
    if (standin.isEmpty())
        return;
    DriverOffer::Tools tools = DriverOffer::platform_tools();
    tools.query = [standin] {
        QFile file(standin);
        QString service;
        if (file.open(QIODevice::ReadOnly))
            service = QString::fromUtf8(file.readAll()).trimmed();
        if (service == QLatin1String("-"))
            service.clear();
        return DriverBinding { driver_step::holder_of(service), service };
    };
    tools.pnputil = qEnvironmentVariable("VELKORA_PNPUTIL");
    tools.package.has_catalog = true;
    DriverOffer::use_stand_ins(tools);
}

int main(int argc, char *argv[])
{
    hold_termination_signals();
    const QString shadow = qEnvironmentVariable("VELKORA_APPDRIVER_RESOURCES");
    if (shadow.isEmpty() || !shadow_resources(shadow)) {
        std::fprintf(stderr, "velkora-upgrade-shadowed: cannot register '%s'\n",
                     qPrintable(shadow));
        return 1;
    }
    init_resources();
    const int limit_s = qEnvironmentVariableIntValue("VELKORA_WINDOW_LIMIT_S");
    bool done = false;
    int status = 1;
    {
        QApplication app(argc, argv);
        DfuTool tool;
        const ToolScope installed(tool);
        use_driver_stand_ins();
        if (!set_up_application(tool))
            return 1;
        bool clicked = false;
        QString driver_clicked_at;
        QString shown;
        QElapsedTimer since_start;
        since_start.start();
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, &app, [&] {
            if (!main_window)
                return;
            const QString status_line
                = QTextDocumentFragment::fromHtml(main_window->statusLabel->text()).toPlainText();
            const QString now
                = status_line + QStringLiteral(" | ") + main_window->progressBar->text();
            if (now != shown) {
                shown = now;
                std::printf("%s\n", qPrintable(now));
                std::fflush(stdout);
            }
            if (!clicked && main_window->installButton->isEnabled()
                && main_window->installButton->isVisible()) {
                clicked = true;
                main_window->installButton->click();
            }
            // Clicked once for each line that offers it.
            QPushButton *driver = main_window->driverButton;
            if (driver->isVisible() && driver->isEnabled() && status_line != driver_clicked_at) {
                const QString picture = qEnvironmentVariable("VELKORA_WINDOW_PICTURE");
                if (driver_clicked_at.isEmpty() && !picture.isEmpty())
                    main_window->grab().save(picture);
                driver_clicked_at = status_line;
                std::printf("clicking \"%s\"\n", qPrintable(driver->text()));
                std::fflush(stdout);
                driver->click();
            }
            done = main_window->progressBar->text().startsWith(QLatin1String("Done"));
            if (done || since_start.elapsed() > (limit_s > 0 ? limit_s : 60) * 1000)
                main_window->close();
        });
        user.start(100);
        status = tear_down_application(app.exec());
    }
    return done && status == 0 ? 0 : 1;
}
