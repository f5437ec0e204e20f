#pragma once
// Keeps the end of the program from cutting a firmware write: closing the main window or a
// termination signal during a write lets the write finish, says so in the progress bar, and
// ends the program right after it; after a close, a write that failed keeps the window open with
// its outcome until it is closed again.

#include <QObject>

class MainWindow;
class QCoreApplication;
class SM_A;

class WriteGuard : public QObject {
    Q_OBJECT

public:
    // Watches the window's close events; owned by the window.
    WriteGuard(QCoreApplication *app, MainWindow *window, SM_A *worker);

    // Ends the event loop, after the write in progress if there is one.
    void end_program();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Ending { none, close_window, quit };

    // True when a write is in progress: the worker is asked to stop after it, and the ending
    // happens once the worker has ended.
    bool postpone(Ending ending);
    void worker_ended();

    QCoreApplication *m_app;
    MainWindow *m_window;
    SM_A *m_worker;
    Ending m_pending = Ending::none;
};
