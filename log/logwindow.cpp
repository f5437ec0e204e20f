#include "log/logwindow.h"

#include "log/logwindowdialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMargins>
#include <QMessageLogContext>
#include <QMutexLocker>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QThread>

#include <cstdlib>

namespace {
// Every living LogWindow; touched in the GUI thread only (constructor, destructor and the
// application's post routine).
QVector<LogWindow *> instances;

const char *dataOrNull(const QByteArray &bytes)
{
    return bytes.isNull() ? nullptr : bytes.constData();
}

QByteArray copyOf(const char *text)
{
    // A null pointer stays null, so an absent file or function is still written as "(null)".
    return text ? QByteArray(text) : QByteArray();
}
} // namespace

// A context pointing into the message's own copies.
QMessageLogContext LogWindow::contextOf(const PendingMessage &m)
{
    return QMessageLogContext(dataOrNull(m.file), m.line, dataOrNull(m.function),
                              dataOrNull(m.category));
}

LogWindow::LogWindow(QObject *parent) : QObject(parent), dialog(new LogWindowDialog)
{
    connect(this, &LogWindow::sendMessage, dialog, &LogWindowDialog::outputMessage);
    connect(this, &LogWindow::messagesPending, this, &LogWindow::deliverPending,
            Qt::QueuedConnection);

    // Registered once per application object: the list is emptied when it is destroyed.
    qRemovePostRoutine(&LogWindow::writeUndelivered);
    qAddPostRoutine(&LogWindow::writeUndelivered);
    instances.append(this);
}

LogWindow::~LogWindow()
{
    instances.removeAll(this);
    deliverPending();
    delete dialog;
}

void LogWindow::outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (QThread::currentThread() == thread()) {
        // Whatever other threads logged before this message goes first.
        deliverPending();
        emit sendMessage(type, context, msg);
        return;
    }

    // The context only points into the logging thread's data: copy it before queuing.
    PendingMessage message { QTime::currentTime(),
                             type,
                             copyOf(context.file),
                             context.line,
                             copyOf(context.function),
                             copyOf(context.category),
                             msg };

    if (type == QtFatalMsg) {
        // The process ends when the handler returns, before the GUI thread could run again:
        // write what is still queued and this message to the error stream here, then abort.
        QVector<PendingMessage> earlier;
        takePending(earlier);
        earlier.append(message);
        // Without the log's own format the toolkit's output has written them already.
        if (!dialog->writesErrorStream)
            std::abort();
        for (const PendingMessage &m : qAsConst(earlier)) {
            const QMessageLogContext copied = contextOf(m);
            LogWindowDialog::writeErrorStream(m.type, copied, m.text);
        }
        std::abort();
    }

    bool first;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        first = m_pending.isEmpty();
        m_pending.append(message);
    }
    if (first)
        emit messagesPending();
}

void LogWindow::deliverPending()
{
    Q_ASSERT(QThread::currentThread() == thread());
    QVector<PendingMessage> messages;
    takePending(messages);
    // The lock is not held here: formatting a message may log again.
    for (const PendingMessage &m : qAsConst(messages)) {
        const QMessageLogContext copied = contextOf(m);
        dialog->loggedAt = m.time;
        emit sendMessage(m.type, copied, m.text);
    }
    dialog->loggedAt = QTime();
}

void LogWindow::toggle_visibility(QMainWindow *mainWindow)
{
    if (dialog->isVisible()) {
        dialog->hide();
        return;
    }
    dialog->show();
    const QRect main = mainWindow->geometry();
    QScreen *screen = QGuiApplication::screenAt(main.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    QRect available;
    if (screen) {
        // The frame has to fit as well, or the title bar or the buttons' edge may be cut off;
        // it is known once the dialog is shown.
        const QRect frame = dialog->frameGeometry();
        const QRect client = dialog->geometry();
        available = screen->availableGeometry().marginsRemoved(
            QMargins(client.left() - frame.left(), client.top() - frame.top(),
                     frame.right() - client.right(), frame.bottom() - client.bottom()));
    }
    // Never narrower than its content needs: the log file's path is read whole.
    dialog->setGeometry(
        dialogGeometry(main, dialog->size().expandedTo(dialog->minimumSizeHint()), available));
}

QRect LogWindow::dialogGeometry(const QRect &mainWindow, const QSize &dialogSize,
                                const QRect &available)
{
    // Share the main window's right pixel column, so the dialog sits against its edge.
    QRect placed(mainWindow.left() + mainWindow.width() - 1, mainWindow.top(), dialogSize.width(),
                 dialogSize.height());
    if (available.isEmpty())
        return placed;
    // Moved only as far as needed; a dialog larger than the area could not show its buttons.
    placed.setSize(placed.size().boundedTo(available.size()));
    // Without room on the right, the left side keeps the main window in view, if it has room.
    const QRect left = placed.translated(mainWindow.left() + 1 - placed.width() - placed.left(), 0);
    if (placed.right() > available.right() && left.left() >= available.left())
        placed = left;
    placed.moveRight(qMin(placed.right(), available.right()));
    placed.moveBottom(qMin(placed.bottom(), available.bottom()));
    placed.moveLeft(qMax(placed.left(), available.left()));
    placed.moveTop(qMax(placed.top(), available.top()));
    return placed;
}

void LogWindow::takePending(QVector<PendingMessage> &out)
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    out.swap(m_pending);
}

void LogWindow::writeUndelivered()
{
    // Runs when the application object is destroyed: messages still queued then (logged by the
    // worker after the event loop had ended) at least reach the error stream.
    for (LogWindow *window : qAsConst(instances)) {
        QVector<PendingMessage> messages;
        window->takePending(messages);
        if (!window->dialog->writesErrorStream)
            continue;
        for (const PendingMessage &m : qAsConst(messages)) {
            const QMessageLogContext copied = contextOf(m);
            LogWindowDialog::writeErrorStream(m.type, copied, m.text);
        }
    }
}
