#pragma once
// Makes the end of a test's QThread visible to ThreadSanitizer. Qt 5 starts its threads
// detached and QThread::wait() synchronises inside the uninstrumented library, so a TSan build
// cannot see that all the thread did happens before wait() returns: the thread announces its
// end from its finished() signal and the waiter takes the announcement up.

#include <QThread>

#include <climits>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Call before start().
inline void announce_thread_end([[maybe_unused]] QThread *thread)
{
#if defined(__SANITIZE_THREAD__)
    QObject::connect(
        thread, &QThread::finished, thread, [thread] { __tsan_release(thread); },
        Qt::DirectConnection);
#endif
}

// QThread::wait() that a TSan build sees as a join.
inline bool join_thread(QThread *thread, unsigned long ms = ULONG_MAX)
{
    const bool done = thread->wait(ms);
#if defined(__SANITIZE_THREAD__)
    if (done)
        __tsan_acquire(thread);
#endif
    return done;
}
