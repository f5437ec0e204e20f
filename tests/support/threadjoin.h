#pragma once
// QThread::wait() that a ThreadSanitizer build sees as a join: Qt 5 starts its threads detached
// and QThread::wait() synchronises inside the uninstrumented library. The thread's end is
// announced by its finished() signal (threads/qthandover.h).

#include "threads/qthandover.h"

#include <QThread>

#include <climits>

inline bool join_thread(QThread *thread, unsigned long ms = ULONG_MAX)
{
    const bool done = thread->wait(ms);
    if (done)
        joined_thread(thread);
    return done;
}
