// On Windows the stop requests are the console's control events: Ctrl+C, Ctrl+Break, the console
// closed, the user logging off, the system shutting down. Windows calls the handler on a thread
// of its own; the window's close reaches the program as a close event of its own, as on Linux.

#include "startup/terminationsignals.h"

#include "device/toolrunner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutex>
#include <QPointer>

#include <windows.h>

namespace {

QMutex watch_mutex;
// Until the event loop watches, a request is only remembered.
bool pending = false;
QPointer<QCoreApplication> watching;
std::function<void()> reaction;

void react_in_event_loop()
{
    QMetaObject::invokeMethod(
        watching.data(),
        [] {
            qInfo() << "Termination signal received";
            reaction();
        },
        Qt::QueuedConnection);
}

BOOL WINAPI on_control_event(DWORD event)
{
    {
        QMutexLocker lock(&watch_mutex);
        if (watching) {
            cancel_all_tool_runs();
            react_in_event_loop();
        } else {
            pending = true;
        }
    }
    // Windows ends the process as soon as the handler returns from these three: holding them
    // gives the event loop the time to finish a write and remove the work area (the system
    // waits a few seconds at most). The program's end ends this thread too.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

} // namespace

void hold_termination_signals()
{
    SetConsoleCtrlHandler(on_control_event, TRUE);
}

void release_termination_signals()
{
    SetConsoleCtrlHandler(on_control_event, FALSE);
}

void watch_termination_signals(QCoreApplication *app, std::function<void()> react)
{
    QMutexLocker lock(&watch_mutex);
    watching = app;
    reaction = std::move(react);
    SetConsoleCtrlHandler(on_control_event, TRUE);
    if (pending) {
        cancel_all_tool_runs();
        react_in_event_loop();
    }
}
