#include "window/wiring.h"

#include "window/driveroffer.h"

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/toolfault.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "log/logfile.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"
#include "view/upgradeview.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

namespace {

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

ProgressBar::Look look_of(Look look)
{
    switch (look) {
    case Look::success:
        return ProgressBar::Look::success;
    case Look::warning:
        return ProgressBar::Look::warning;
    case Look::failure:
        return ProgressBar::Look::failure;
    case Look::running:
        break;
    }
    return ProgressBar::Look::running;
}

// What a reader of the log needs to follow the user: each text as the window shows it.
void log_screen(MainWindow *window, Screen *logged)
{
    const QString status = window->statusLabel ? window->statusLabel->accessibleName() : QString();
    if (status != logged->status)
        qInfo().noquote() << "Window status:" << status;
    const bool bar_shown = !window->progressBar->isHidden();
    const QString caption = bar_shown ? window->progressBar->format() : QString();
    if (caption != logged->caption)
        qInfo().noquote() << "Window bar:" << (bar_shown ? caption : QStringLiteral("(hidden)"));
    logged->status = status;
    logged->caption = caption;
}

// The button is named by what it shows and does: the bar's caption when the bar lies over it.
// Focus comes back to it after each phase, so that Space or Enter finds it.
void name_button_and_focus(MainWindow *window, const Screen &screen)
{
    InstallButton *button = window->installButton;
    const bool covered = !window->progressBar->isHidden();
    QString name = covered ? window->progressBar->format() : button->text();
    if (covered && screen.invites_click && button->isEnabled())
        name += QStringLiteral(": press to try again");
    button->setAccessibleName(name);
    if (button->isEnabled() && screen.bar != BarKind::running)
        button->setFocus(Qt::OtherFocusReason);
    else if (!window->focusWidget())
        window->setFocus(Qt::OtherFocusReason);
}

// Puts what the view shows on the window; a running bar starts only when its step begins.
void apply_screen(MainWindow *window, const Screen &screen, Shown previous);

// The driver's button takes the place of the install button, which has nothing to do while the
// device cannot be opened.
void place_driver_button(MainWindow *window, DriverAction action)
{
    QPushButton *button = window->driverButton;
    const bool shown = action != DriverAction::none && !window->downloadsStopped();
    if (shown) {
        button->setText(action == DriverAction::install ? QStringLiteral("Install the USB driver")
                                                        : QStringLiteral("USB driver steps"));
        button->setGeometry(window->installButton->geometry());
        button->raise();
    }
    button->setVisible(shown);
}

void show_screen(MainWindow *window, const Screen &screen, Shown previous, Screen *logged)
{
    apply_screen(window, screen, previous);
    place_driver_button(window, screen.driver_action);
    name_button_and_focus(window, screen);
    log_screen(window, logged);
}

void apply_screen(MainWindow *window, const Screen &screen, Shown previous)
{
    window->setStatusText(screen.status);
    if (!screen.button.isEmpty() && window->installButton->text() != screen.button)
        window->installButton->setText(screen.button);
    if (screen.invites_click && !window->downloadsStopped() && !window->installButton->isEnabled())
        window->enableDownload();
    ProgressBar *bar = window->progressBar;
    switch (screen.bar) {
    case BarKind::hidden:
        bar->timer->stop();
        // Set as the bar's text only: a hidden bar has no name to read out.
        bar->setFormat(QStringLiteral("This text should not be visible!"));
        bar->hide();
        return;
    case BarKind::running:
        if (previous != screen.shown || bar->isHidden())
            bar->startAutoProgress(screen.caption, screen.seconds);
        return;
    case BarKind::full:
        bar->timer->stop();
        bar->setValue(bar->maximum());
        bar->setLook(ProgressBar::Look::running);
        bar->setCaption(screen.caption);
        bar->show();
        return;
    case BarKind::outcome:
        // A failure's bar lies over the install button and lets clicks through, to try again.
        bar->showOutcome(look_of(screen.look), screen.caption, screen.full);
        return;
    case BarKind::settle:
        // A run that nothing drives any more is not left standing half-way; an outcome stays.
        bar->timer->stop();
        if (bar->look() == ProgressBar::Look::running)
            bar->hide();
        return;
    case BarKind::keep:
        return;
    }
}

MachineState state_of(const SM_B *machine)
{
    const QSet<QAbstractState *> now = machine->configuration();
    const std::pair<QState *, MachineState> states[] = {
        { machine->B1, MachineState::B1 }, { machine->B2, MachineState::B2 },
        { machine->B3, MachineState::B3 }, { machine->B4, MachineState::B4 },
        { machine->B5, MachineState::B5 }, { machine->B6, MachineState::B6 },
        { machine->B7, MachineState::B7 }, { machine->B8, MachineState::B8 },
        { machine->B9, MachineState::B9 }, { machine->B10, MachineState::B10 },
    };
    for (const auto &state : states) {
        if (now.contains(state.first))
            return state.second;
    }
    return MachineState::B1;
}

// The session's states, as the worker passes them on, and the machine's B1 (no identified
// device) reach the view; the view's screens reach the window.
void follow(UpgradeView *view, MainWindow *main_window, SM_A *worker, SM_B *machine)
{
    auto previous = std::make_shared<Shown>(view->shown());
    auto logged = std::make_shared<Screen>();
    QObject::connect(view, &UpgradeView::changed, main_window, [=](const Screen &screen) {
        show_screen(main_window, screen, std::exchange(*previous, screen.shown), logged.get());
    });
    QObject::connect(machine->B1, &QState::entered, view, [=] { view->entered(MachineState::B1); });
    QObject::connect(worker, &SM_A::sig_Session, view, &UpgradeView::session);
    QObject::connect(worker, &SM_A::sig_Readiness, view, &UpgradeView::readiness);
    QObject::connect(worker, &SM_A::sig_WorkAreaUnusable, view, &UpgradeView::work_area_unusable);
    QObject::connect(worker, &SM_A::sig_DeviceError, view, &UpgradeView::identification_failed);
    QObject::connect(worker, &SM_A::sig_A0_entered, view, &UpgradeView::new_pass);
    // A tool that does not answer leaves the worker silent: every report shows it is alive.
    for (auto signal :
         { &SM_A::sig_A0_entered, &SM_A::sig_A2_entered, &SM_A::sig_A4_entered,
           &SM_A::sig_A5_entered, &SM_A::sig_A6_entered, &SM_A::sig_DevConn,
           &SM_A::sig_FwDownloaded, &SM_A::sig_FwUploadedMatches, &SM_A::sig_FwUploadedDiffers }) {
        QObject::connect(worker, signal, view, &UpgradeView::alive);
    }
    QObject::connect(worker, &SM_A::sig_Progress, view, &UpgradeView::alive);
    QObject::connect(worker, &SM_A::sig_FwDownloadFailed, view, &UpgradeView::alive);
    QObject::connect(worker, &SM_A::sig_FwUploadFailed, view, &UpgradeView::alive);
    QObject::connect(worker, &SM_A::sig_RestartFailed, view, &UpgradeView::alive);
    QObject::connect(worker, &QThread::started, view, &UpgradeView::start_silence_watch);
    // The tool's own progress moves the bar ahead of its timed advance.
    QObject::connect(worker, &SM_A::sig_Progress, main_window->progressBar,
                     &ProgressBar::setReported);
}

// The USB access rule for this installation: where udev reads it, or the file to copy there
// (the source tree's when the program runs from its build).
QString access_rule(bool *installed)
{
    const QString name = QStringLiteral("70-velkora-dfu.rules");
    const QString program_dir = QCoreApplication::applicationDirPath();
    const bool from_build = program_dir == QLatin1String(VELKORA_BUILD_DIR)
        || program_dir.startsWith(QLatin1String(VELKORA_BUILD_DIR "/"));
    *installed = false;
    if (from_build)
        return QStringLiteral(VELKORA_SOURCE_DIR "/packaging/") + name;
    for (const char *dir : { "/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d" }) {
        const QString path = QLatin1String(dir) + QLatin1Char('/') + name;
        if (QFileInfo::exists(path)) {
            *installed = true;
            return path;
        }
    }
    // Installed without a package, the rule lies under the prefix, where udev does not look.
    const QString beside
        = QDir::cleanPath(program_dir + QStringLiteral("/../lib/udev/rules.d/") + name);
    return QFileInfo::exists(beside) ? beside : QString();
}

// Where the device cannot be opened on Windows: what holds it, and the driver's install.
void offer_driver(UpgradeView *view, MainWindow *main_window, SM_A *worker)
{
    auto *offer = new DriverOffer(view);
    QObject::connect(worker, &SM_A::sig_Readiness, offer, [offer](int hint) {
        if (hint == access_denied)
            offer->device_refused();
    });
    QObject::connect(offer, &DriverOffer::told, view, &UpgradeView::set_driver_step);
    QObject::connect(main_window->driverButton, &QPushButton::clicked, offer, [=] {
        qInfo().noquote() << main_window->driverButton->text() << "clicked";
        if (view->screen().driver_action == DriverAction::install) {
            offer->install();
            return;
        }
        auto *steps
            = new QMessageBox(QMessageBox::Information, QStringLiteral("USB driver steps"),
                              driver_step::numbered_steps(), QMessageBox::Close, main_window);
        steps->setAttribute(Qt::WA_DeleteOnClose);
        steps->open();
    });
    // The worker lists the devices on its own; a device that still cannot be opened a moment
    // later is told again with what holds it now.
    QObject::connect(offer, &DriverOffer::retry, view, [view, offer] {
        QTimer::singleShot(3000, offer, [view, offer] {
            if (view->device_refused())
                offer->device_refused();
        });
    });
}

} // namespace

void stop_worker(SM_A *worker)
{
    qInfo() << "Trying to stop sm_A";
    worker->request_stop();
    // The stop cancels a running tool and wakes every pause, so the worker ends soon; a write is
    // left to finish, and the worker ends right after it. The window is never held up: the end
    // is looked at later, and teardown waits for it.
    QTimer::singleShot(1000, worker, [worker] {
        if (worker->isRunning() && !worker->write_in_progress())
            qWarning() << "Oops, SM_A not dead yet";
    });
}

void show_tool_fault(MainWindow *main_window, const ToolFault &fault)
{
    if (auto *view = main_window->findChild<UpgradeView *>())
        view->tool_cannot_run(fault);
}

void wire_application(QApplication *app, MainWindow *main_window, SM_A *worker, SM_B *machine,
                      GuiSettings *gui_settings)
{
    auto *view
        = new UpgradeView([gui_settings](const QString &id) { return gui_settings->labelText(id); },
                          gui_settings->productType, gui_settings->firmwareRevision, main_window);
    view->set_log_path(LogFile::path());
    bool rule_installed = false;
    const QString rule = access_rule(&rule_installed);
    view->set_access_rule(rule, rule_installed);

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
                QObject::disconnect(worker, &SM_A::sig_Progress, main_window->progressBar, nullptr);
            view->stop(writing);
        },
        Qt::DirectConnection);
    QObject::connect(worker, &QThread::finished, main_window, [=] {
        if (!machine->isRunning())
            view->worker_ended();
    });
    QObject::connect(machine, &QState::finished, app, &QCoreApplication::quit);
    QObject::connect(machine, &SM_B::sig_UpgradeImpossible, main_window,
                     &MainWindow::disableDownload);
    QObject::connect(machine, &SM_B::sig_UpgradePossible, main_window, &MainWindow::enableDownload);
    QObject::connect(main_window->installButton, &QAbstractButton::clicked, machine,
                     &SM_B::do_download);
    // A click the machine does not take says why nothing starts.
    QObject::connect(
        machine, &SM_B::sig_DoDownload, machine,
        [=] {
            if (machine->isRunning())
                view->clicked(state_of(machine));
        },
        Qt::DirectConnection);
    follow(view, main_window, worker, machine);
    offer_driver(view, main_window, worker);
    // The log window toggle, from the main window and from the log dialog.
    add_log_shortcut(main_window, main_window);
    if (log_window)
        add_log_shortcut(log_window->dialog, main_window);
    if (main_window->logButton) {
        QObject::connect(main_window->logButton, &QPushButton::clicked, main_window, [=] {
            if (!log_window)
                return;
            if (log_window->dialog->isVisible()) {
                log_window->dialog->raise();
                log_window->dialog->activateWindow();
            } else {
                log_window->toggle_visibility(main_window);
            }
        });
    }
}

void show_locked_out(MainWindow *main_window, const QString &holder)
{
    if (auto *view = main_window->findChild<UpgradeView *>())
        view->locked_out(holder);
}

void show_tool_not_starting(MainWindow *main_window)
{
    if (auto *view = main_window->findChild<UpgradeView *>())
        view->set_tool_not_starting(true);
}
