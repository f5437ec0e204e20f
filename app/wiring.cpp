#include "app/wiring.h"

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/workarea.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "info/productcatalogue.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QShortcut>
#include <QTimer>

namespace {

QString product_name(const SM_B *machine)
{
    return short_name_of(machine->device_info.otp.product.type);
}

QString revision_status(const SM_B *machine, const GuiSettings *settings)
{
    const QString revision = machine->device_info.FW_revision;
    if (revision.isEmpty())
        return settings->labelText(QStringLiteral("status_devRevUnknown")).arg(product_name(machine));
    return settings->labelText(QStringLiteral("status_devRev"))
            .arg(product_name(machine))
            .arg(revision);
}

void add_log_shortcut(QWidget *parent, MainWindow *main_window)
{
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), parent);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(
            shortcut, &QShortcut::activated, shortcut,
            [main_window] {
                if (log_window)
                    log_window->toggle_visibility(main_window);
            },
            Qt::DirectConnection);
}

} // namespace

void stop_worker(SM_A *worker)
{
    qInfo() << "Trying to stop sm_A";
    worker->request_stop();
    if (!worker->wait(1000)) {
        qWarning() << "Oops, SM_A not dead yet";
        // The stop also cancels a running tool and wakes every pause, so this ends soon; a write
        // is left to finish, and the worker ends right after it.
        while (!worker->write_in_progress() && !worker->wait(20)) { }
    }
}

void show_no_work_area(MainWindow *main_window, const GuiSettings *gui_settings)
{
    main_window->statusLabel->setText(
            gui_settings->labelText(QStringLiteral("status_noWorkArea"))
                    .arg(QDir::toNativeSeparators(QDir::tempPath()).toHtmlEscaped(),
                         work_dir.errorString().toHtmlEscaped()));
}

void wire_application(QApplication *app, MainWindow *main_window, SM_A *worker, SM_B *machine,
                      GuiSettings *gui_settings)
{
    ProgressBar *bar = main_window->progressBar;
    QLabel *status = main_window->statusLabel;

    QObject::connect(main_window, &MainWindow::finished, main_window, &reset_message_handler,
                     Qt::DirectConnection);
    QObject::connect(main_window, &MainWindow::finished, machine, &QStateMachine::stop);
    QObject::connect(
            main_window, &MainWindow::finished, main_window, [worker] { stop_worker(worker); },
            Qt::DirectConnection);
    // After the stop nothing reports progress any more: the bar stands still, and the status
    // line says what happened and what closing the window does.
    QObject::connect(
            main_window, &MainWindow::finished, main_window,
            [=] {
                bar->timer->stop();
                status->setText(gui_settings->labelText(
                        !worker->isRunning() ? QStringLiteral("status_stopped")
                                             : QStringLiteral("status_stoppingAfterWrite")));
            },
            Qt::DirectConnection);
    QObject::connect(worker, &QThread::finished, main_window, [=] {
        if (!machine->isRunning())
            status->setText(gui_settings->labelText(QStringLiteral("status_stopped")));
    });
    QObject::connect(machine, &QState::finished, app, &QCoreApplication::quit);
    QObject::connect(machine, &SM_B::sig_UpgradeImpossible, main_window,
                     &MainWindow::disableDownload);
    QObject::connect(machine, &SM_B::sig_UpgradePossible, main_window,
                     &MainWindow::enableDownload);
    // R1: connected status.
    QObject::connect(
            machine, &SM_B::sig_DeviceConnected, machine,
            [=] {
                status->setText(gui_settings->labelText(QStringLiteral("status_devConn"))
                                        .arg(product_name(machine)));
            },
            Qt::DirectConnection);
    // R2: revision status.
    QObject::connect(
            machine, &SM_B::sig_DifferingRevision, machine,
            [=] { status->setText(revision_status(machine, gui_settings)); },
            Qt::DirectConnection);
    // R3: no-device status.
    QObject::connect(machine, &SM_B::sig_UpgradeImpossible, main_window, [=] {
        status->setText(gui_settings->labelText(QStringLiteral("status_noDev")));
        bar->setFormat(QStringLiteral("This text should not be visible!"));
        bar->hide();
    });
    QObject::connect(main_window->installButton, &QAbstractButton::clicked, machine,
                     &SM_B::do_download);
    // R4: writing progress.
    QObject::connect(
            machine, &SM_B::sig_DoDownload, machine,
            [=] { bar->startAutoProgress(QStringLiteral("Upgrading firmware"), 90.0); },
            Qt::DirectConnection);
    // R5: verifying progress.
    QObject::connect(
            machine, &SM_B::sig_UploadingVerifying, machine,
            [=] { bar->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5); },
            Qt::DirectConnection);
    // R6: success.
    QObject::connect(
            machine, &SM_B::sig_FwMatches, machine,
            [=] {
                bar->timer->stop();
                bar->setValue(bar->maximum());
                bar->setFormat(QStringLiteral("Done. Disconnect USB cable."));
                status->setText(revision_status(machine, gui_settings));
            },
            Qt::DirectConnection);
    // R7: failure.
    QObject::connect(
            machine, &SM_B::sig_FwDiffers, machine,
            [=] {
                status->setText(revision_status(machine, gui_settings));
                bar->timer->stop();
                bar->setValue(bar->minimum());
                bar->setFormat(QStringLiteral("FW differs"));
                bar->hide();
            },
            Qt::DirectConnection);
    // R8: the log window toggle, from the main window and from the log dialog.
    add_log_shortcut(main_window, main_window);
    if (log_window)
        add_log_shortcut(log_window->dialog, main_window);
}
