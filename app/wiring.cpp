#include "app/wiring.h"

#include "app/upgradefeedback.h"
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
        return settings->labelText(QStringLiteral("status_devRevUnknown"))
            .arg(product_name(machine));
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
    main_window->setStatusText(
        gui_settings->labelText(QStringLiteral("status_noWorkArea"))
            .arg(QDir::toNativeSeparators(WorkDir::parentPath()).toHtmlEscaped(),
                 work_dir.errorString().toHtmlEscaped()));
}

void wire_application(QApplication *app, MainWindow *main_window, SM_A *worker, SM_B *machine,
                      GuiSettings *gui_settings)
{
    ProgressBar *bar = main_window->progressBar;
    auto *feedback = new UpgradeFeedback(main_window, gui_settings);
    const auto in_b1 = [machine] { return machine->configuration().contains(machine->B1); };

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
            QObject::disconnect(worker, &SM_A::sig_Progress, bar, nullptr);
            feedback->stop();
            main_window->setStatusText(gui_settings->labelText(
                !worker->isRunning() ? QStringLiteral("status_stopped")
                                     : QStringLiteral("status_stoppingAfterWrite")));
        },
        Qt::DirectConnection);
    QObject::connect(worker, &QThread::finished, main_window, [=] {
        if (!machine->isRunning())
            main_window->setStatusText(gui_settings->labelText(QStringLiteral("status_stopped")));
    });
    QObject::connect(machine, &QState::finished, app, &QCoreApplication::quit);
    QObject::connect(machine, &SM_B::sig_UpgradeImpossible, main_window,
                     &MainWindow::disableDownload);
    QObject::connect(machine, &SM_B::sig_UpgradePossible, main_window, &MainWindow::enableDownload);
    // R1: connected status.
    QObject::connect(
        machine, &SM_B::sig_DeviceConnected, machine,
        [=] {
            feedback->device_back();
            if (feedback->failure_shown())
                return;
            main_window->setStatusText(gui_settings->labelText(QStringLiteral("status_devConn"))
                                           .arg(product_name(machine)));
        },
        Qt::DirectConnection);
    // R2: revision status.
    QObject::connect(
        machine, &SM_B::sig_DifferingRevision, machine,
        [=] {
            if (!feedback->failure_shown())
                main_window->setStatusText(revision_status(machine, gui_settings));
        },
        Qt::DirectConnection);
    // R3: no-device status; in the middle of an upgrade the device is restarting, and the
    // window keeps telling the upgrade's story instead.
    QObject::connect(machine, &SM_B::sig_UpgradeImpossible, main_window, [=] {
        if (feedback->in_upgrade() && in_b1()) {
            feedback->device_gone();
            return;
        }
        if (feedback->failure_shown())
            return;
        main_window->setStatusText(feedback->no_device_text());
        bar->setCaption(QStringLiteral("This text should not be visible!"));
        bar->hide();
    });
    // Why no device is usable, while none is identified.
    QObject::connect(worker, &SM_A::sig_Readiness, main_window, [=](int hint, int count) {
        feedback->set_hint(hint, count);
        if (in_b1() && !feedback->in_upgrade() && !feedback->failure_shown())
            main_window->setStatusText(feedback->no_device_text());
    });
    // A device judged anew that is not verified next ends the upgrade's story.
    for (QState *state : { machine->B2, machine->B8, machine->B9 }) {
        QObject::connect(state, &QState::entered, main_window, [=] {
            if (feedback->in_upgrade())
                feedback->ended();
        });
    }
    // A failed write is told at once, with the tool's reason, in the failure look.
    QObject::connect(worker, &SM_A::sig_FwDownloadFailed, main_window,
                     [=](const QString &reason) { feedback->write_failed(reason); });
    // The tool's own progress moves the bar ahead of its timed advance.
    QObject::connect(worker, &SM_A::sig_Progress, bar, &ProgressBar::setReported);
    QObject::connect(main_window->installButton, &QAbstractButton::clicked, machine,
                     &SM_B::do_download);
    // R4: writing progress.
    QObject::connect(
        machine, &SM_B::sig_DoDownload, machine,
        [=] {
            feedback->started();
            bar->startAutoProgress(QStringLiteral("Upgrading firmware"), 90.0);
        },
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
            bar->setCaption(QStringLiteral("Done. Disconnect USB cable."));
            bar->announce();
            main_window->setStatusText(revision_status(machine, gui_settings));
            feedback->finished_ok();
        },
        Qt::DirectConnection);
    // R7: failure. The outcome stays visible, in the failure look, with what to do next.
    QObject::connect(
        machine, &SM_B::sig_FwDiffers, machine,
        [=] {
            bar->timer->stop();
            bar->setValue(bar->minimum());
            bar->setCaption(QStringLiteral("FW differs"));
            feedback->finished_differs();
        },
        Qt::DirectConnection);
    // R8: the log window toggle, from the main window and from the log dialog.
    add_log_shortcut(main_window, main_window);
    if (log_window)
        add_log_shortcut(log_window->dialog, main_window);
}
