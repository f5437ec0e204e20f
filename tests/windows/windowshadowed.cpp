// The window's program as app/main.cpp starts it, with the payload's files shadowed by those of
// the binary resource named in VELKORA_APPDRIVER_RESOURCES and a user who clicks the install
// button once it is offered. It prints every change of the status line and of the bar, ends
// when the bar says "Done" (status 0) or after VELKORA_WINDOW_LIMIT_S seconds (status 1), and
// is run under Wine with -platform offscreen. Test-only.

#include "app/application.h"
#include "app/resources.h"
#include "app/terminationsignals.h"
#include "device/dfutool.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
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
        if (!set_up_application(tool))
            return 1;
        bool clicked = false;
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
            done = main_window->progressBar->text().startsWith(QLatin1String("Done"));
            if (done || since_start.elapsed() > (limit_s > 0 ? limit_s : 60) * 1000)
                main_window->close();
        });
        user.start(100);
        status = tear_down_application(app.exec());
    }
    return done && status == 0 ? 0 : 1;
}
