#include "engine/stopflag.h"

#include "device/toolrunner.h"
#include "threads/handoverlocker.h"

#include <QDeadlineTimer>

void StopFlag::request()
{
    HandoverLocker lock(&m_mutex);
    m_requested = true;
    m_wake.wakeAll();
}

bool StopFlag::requested() const
{
    // A run cut by the signal handler must not be taken for a device failure while the event
    // loop has not yet passed the stop on.
    return m_requested || tool_runs_cancelled();
}

void StopFlag::nudge() const
{
    HandoverLocker lock(&m_mutex);
    ++m_nudges;
    m_wake.wakeAll();
}

bool StopFlag::sleep(int interval_ms) const
{
    QDeadlineTimer deadline(interval_ms);
    HandoverLocker lock(&m_mutex);
    const quint64 nudges = m_nudges;
    while (!requested() && !deadline.hasExpired() && m_nudges == nudges)
        // Short slices, since a signal's cancel sets no condition.
        lock.wait(&m_wake, QDeadlineTimer(qMin<qint64>(deadline.remainingTime(), 50)));
    return requested();
}
