#pragma once
// Receives the diagnostics from the message handler, from any thread, and hands them to the
// log dialog in the GUI thread in the order they were logged.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTime>
#include <QVector>
#include <QtGlobal>

#include <mutex>

class LogWindowDialog;
class QMainWindow;
class QRect;
class QSize;

class LogWindow : public QObject {
    Q_OBJECT

public:
    explicit LogWindow(QObject *parent = nullptr);
    ~LogWindow() override;

    // Hands the messages that other threads logged, and that have not reached the dialog yet,
    // to the dialog now. Runs in the GUI thread; teardown calls it once the worker has ended,
    // since the event loop that would deliver them no longer runs.
    void deliverPending();

    // Where toggle_visibility puts a dialog of the given size: sharing the main window's right
    // pixel column, level with its top, then moved (and if larger, shrunk) into `available`.
    // An empty `available` (no screen known) leaves it beside the main window.
    static QRect dialogGeometry(const QRect &mainWindow, const QSize &dialogSize,
                                const QRect &available);

    LogWindowDialog *dialog;

signals:
    void sendMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    // Another thread left messages for deliverPending. A signal without arguments rather than
    // a queued call: ThreadSanitizer sees a signal's hand-over, not that of a posted functor.
    void messagesPending();

public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    void toggle_visibility(QMainWindow *mainWindow);

private:
    // A message of another thread, with copies of everything the log context points to.
    struct PendingMessage {
        // When it was logged: shown with it, however late it reaches the dialog.
        QTime time;
        QtMsgType type;
        QByteArray file;
        int line;
        QByteArray function;
        QByteArray category;
        QString text;
    };

    static void writeUndelivered();
    void takePending(QVector<PendingMessage> &out);
    static QMessageLogContext contextOf(const PendingMessage &m);

    // A standard mutex, which ThreadSanitizer sees; Qt 5's QMutex waits inside the
    // uninstrumented library when contended.
    std::mutex m_pendingMutex;
    QVector<PendingMessage> m_pending;
};
