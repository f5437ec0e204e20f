#include "window/writeguard.h"

#include "control/sm_a.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>

#include <utility>

WriteGuard::WriteGuard(QCoreApplication *app, MainWindow *window, SM_A *worker)
    : QObject(window), m_app(app), m_window(window), m_worker(worker)
{
    window->installEventFilter(this);
    connect(worker, &QThread::finished, this, &WriteGuard::worker_ended);
}

void WriteGuard::end_program()
{
    if (!postpone(Ending::quit))
        m_app->quit();
}

bool WriteGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    if (postpone(Ending::close_window)) {
        event->ignore();
        return true;
    }
    // Closing the main window ends the program, also while the log window is open: nothing
    // polls the device with nothing on screen.
    QMetaObject::invokeMethod(m_app, &QCoreApplication::quit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

bool WriteGuard::postpone(Ending ending)
{
    if (m_pending != Ending::none) {
        // A signal after a close still ends the whole program.
        if (ending == Ending::quit)
            m_pending = ending;
        return true;
    }
    if (!m_worker->write_in_progress())
        return false;
    qInfo() << "Write in progress: ending after it";
    m_pending = ending;
    ProgressBar *bar = m_window->progressBar;
    bar->setCaption(QStringLiteral("Finishing the write, then closing"));
    bar->show();
    // The stop is seen right after the write; the runner never cuts the write itself.
    m_worker->request_stop();
    return true;
}

void WriteGuard::worker_ended()
{
    const Ending pending = std::exchange(m_pending, Ending::none);
    // A write that failed leaves a unit that does not run: the window stays with that outcome,
    // stopped, until the user closes it again.
    if (pending == Ending::close_window && !m_worker->unfinished_write().isEmpty()) {
        qInfo() << "The write failed: the window stays open until it is closed again";
        emit m_window->finished();
        return;
    }
    if (pending == Ending::close_window)
        m_window->close();
    else if (pending == Ending::quit)
        m_app->quit();
}
