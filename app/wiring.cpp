#include "app/wiring.h"

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/qthandover.h"
#include "device/workarea.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "info/productcatalogue.h"
#include "log/logfile.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"
#include "view/upgradefeedback.h"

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

// A device the window will not upgrade: another product, or one whose identity is blank or
// unknown (then support needs its serial number).
QString dead_end_status(const SM_B *machine, const GuiSettings *settings)
{
    const quint8 type = machine->device_info.otp.product.type;
    const bool no_identity
        = machine->otp_is_blank() || !is_known_type(type) || short_name_of(type).isEmpty();
    if (no_identity) {
        QString serial = machine->judged_serial();
        if (serial.isEmpty())
            serial = QStringLiteral("?");
        return settings->labelText(QStringLiteral("status_noIdentity")).arg(serial.toHtmlEscaped());
    }
    return settings->labelText(QStringLiteral("status_otherProduct"))
        .arg(long_name_of(type).toHtmlEscaped(),
             long_name_of(settings->productType).toHtmlEscaped());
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
    if (worker->isFinished())
        joined_thread(worker);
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
    const auto in_b1 = [machine] { return machine->configuration().contains(machine->B1); };
    auto *feedback = new UpgradeFeedback(main_window, gui_settings, in_b1);
    feedback->set_log_path(LogFile::path());

    QObject::connect(
        main_window, &MainWindow::finished, main_window, [] { reset_message_handler(); },
        Qt::DirectConnection);
    QObject::connect(main_window, &MainWindow::finished, machine, &QStateMachine::stop);
    QObject::connect(
        main_window, &MainWindow::finished, main_window, [worker] { stop_worker(worker); },
        Qt::DirectConnection);
    // After the stop the button starts nothing and nothing advances unless the write in
    // progress does; the status line says what happened and what to do.
    QObject::connect(
        main_window, &MainWindow::finished, main_window,
        [=] {
            main_window->stopDownloads();
            QObject::disconnect(main_window->installButton, &QAbstractButton::clicked, machine,
                                &SM_B::do_download);
            const bool writing = worker->isRunning() && worker->write_in_progress();
            if (!writing)
                QObject::disconnect(worker, &SM_A::sig_Progress, bar, nullptr);
            feedback->stop(writing);
        },
        Qt::DirectConnection);
    QObject::connect(worker, &QThread::finished, main_window, [=] {
        if (!machine->isRunning())
            feedback->worker_ended();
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
            feedback->device_identified();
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
        // Set as the bar's text only: a hidden bar has no name to read out.
        bar->setFormat(QStringLiteral("This text should not be visible!"));
        bar->hide();
    });
    // Why no device is usable, while none is identified.
    QObject::connect(worker, &SM_A::sig_Readiness, main_window, [=](int hint, int count) {
        feedback->set_hint(hint, count);
        if (in_b1() && !feedback->in_upgrade() && !feedback->failure_shown())
            main_window->setStatusText(feedback->no_device_text());
    });
    // An identification that fails is told with what to do, until the device goes.
    QObject::connect(worker, &SM_A::sig_DeviceError, main_window,
                     [=] { feedback->identification_failed(); });
    QObject::connect(worker, &SM_A::sig_A0_entered, main_window, [=] { feedback->new_pass(); });
    // A tool that does not answer leaves the worker silent: every report shows it is alive.
    for (auto signal :
         { &SM_A::sig_A0_entered, &SM_A::sig_A2_entered, &SM_A::sig_A4_entered,
           &SM_A::sig_A5_entered, &SM_A::sig_A6_entered, &SM_A::sig_DevConn,
           &SM_A::sig_FwDownloaded, &SM_A::sig_FwUploadedMatches, &SM_A::sig_FwUploadedDiffers }) {
        QObject::connect(worker, signal, main_window, [=] { feedback->worker_alive(); });
    }
    QObject::connect(worker, &SM_A::sig_Progress, main_window, [=] { feedback->worker_alive(); });
    QObject::connect(worker, &SM_A::sig_FwDownloadFailed, main_window,
                     [=] { feedback->worker_alive(); });
    QObject::connect(worker, &QThread::started, main_window,
                     [=] { feedback->start_silence_watch(); });
    // A device judged anew that is not verified next ends the upgrade's story.
    for (QState *state : { machine->B2, machine->B8, machine->B9 }) {
        QObject::connect(state, &QState::entered, main_window, [=] {
            if (feedback->in_upgrade())
                feedback->ended();
        });
    }
    // Another product, or a device without a usable identity: say what it is and what to do.
    QObject::connect(machine->B8, &QState::entered, main_window,
                     [=] { main_window->setStatusText(dead_end_status(machine, gui_settings)); });
    QObject::connect(machine->B9, &QState::entered, main_window,
                     [=] { main_window->setStatusText(dead_end_status(machine, gui_settings)); });
    // The write's result, told at once; a failure with the tool's reason, in the failure look.
    QObject::connect(worker, &SM_A::sig_FwDownloaded, main_window, [=] { feedback->written(); });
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
            // A click that reaches a stopped machine starts nothing.
            if (!machine->isRunning() || main_window->downloadsStopped())
                return;
            feedback->started(machine->device_info.FW_revision, gui_settings->firmwareRevision);
            bar->startAutoProgress(QStringLiteral("Upgrading firmware"), 90.0);
        },
        Qt::DirectConnection);
    // R5: verifying progress.
    QObject::connect(
        machine, &SM_B::sig_UploadingVerifying, machine,
        [=] { bar->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5); },
        Qt::DirectConnection);
    // R6: success; the status says whether anything was written.
    QObject::connect(
        machine, &SM_B::sig_FwMatches, machine,
        [=] {
            bar->timer->stop();
            bar->setValue(bar->maximum());
            bar->setCaption(QStringLiteral("Done. Disconnect USB cable."));
            main_window->setStatusText(revision_status(machine, gui_settings));
            feedback->finished_ok(gui_settings->labelText(QStringLiteral("status_alreadyCurrent"))
                                      .arg(product_name(machine).toHtmlEscaped(),
                                           machine->device_info.FW_revision.toHtmlEscaped()));
        },
        Qt::DirectConnection);
    // R7: failure. The outcome stays visible, in the failure look, with what to do next.
    QObject::connect(
        machine, &SM_B::sig_FwDiffers, machine,
        [=] {
            bar->timer->stop();
            bar->setValue(bar->minimum());
            bar->setCaption(QStringLiteral("FW differs"));
            feedback->finished_differs(
                gui_settings->labelText(QStringLiteral("status_fwDiffersUnwritten"))
                    .arg(product_name(machine).toHtmlEscaped(),
                         machine->device_info.FW_revision.toHtmlEscaped()));
        },
        Qt::DirectConnection);
    // R8: the log window toggle, from the main window and from the log dialog.
    add_log_shortcut(main_window, main_window);
    if (log_window)
        add_log_shortcut(log_window->dialog, main_window);
}

void show_tool_not_starting(MainWindow *main_window)
{
    if (auto *feedback = main_window->findChild<UpgradeFeedback *>())
        feedback->set_tool_not_starting(true);
}
