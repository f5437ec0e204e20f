#pragma once
// The request to stop a command-line run, shared by every unit's thread. It is also set by a
// termination signal, whose handler cancels every tool run before the event loop hears of it.

#include "engine/interruption.h"

#include <QMutex>
#include <QWaitCondition>

#include <atomic>

class StopFlag : public Interruption {
public:
    void request();
    bool requested() const override;
    // Sleeps until the interval ends, a stop is requested or a nudge comes.
    bool sleep(int interval_ms) const override;
    // Ends every sleep now (not a stop): the bus changed, so whoever waits looks again.
    void nudge() const;

private:
    std::atomic<bool> m_requested { false };
    mutable quint64 m_nudges = 0;
    mutable QMutex m_mutex;
    mutable QWaitCondition m_wake;
};
