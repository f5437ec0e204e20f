#pragma once
// A QMutexLocker whose locking a ThreadSanitizer build sees: Qt 5's QMutex waits on futexes
// inside the uninstrumented library, so the ordering it gives is announced at each lock and
// unlock. A QWaitCondition::wait on the mutex goes through wait() here for the same reason.

#include "threads/qthandover.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

class HandoverLocker {
public:
    explicit HandoverLocker(QMutex *mutex) : m_mutex(mutex)
    {
        m_mutex->lock();
        mutex_locked(m_mutex);
    }
    ~HandoverLocker()
    {
        mutex_unlocking(m_mutex);
        m_mutex->unlock();
    }
    HandoverLocker(const HandoverLocker &) = delete;
    HandoverLocker &operator=(const HandoverLocker &) = delete;

    // Waits on the condition, leaving the mutex for the time as QWaitCondition does.
    bool wait(QWaitCondition *condition, QDeadlineTimer deadline)
    {
        mutex_unlocking(m_mutex);
        const bool woken = condition->wait(m_mutex, deadline);
        mutex_locked(m_mutex);
        return woken;
    }

private:
    QMutex *m_mutex;
};
