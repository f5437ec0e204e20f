#include "threads/qthandover.h"

#ifdef VELKORA_TSAN_BUILD

#include <QThread>
#include <QtCore/private/qobject_p.h>

#include <mutex>
#include <sanitizer/tsan_interface.h>

namespace {

// Everything the emitting thread did before the signal happens before a queued call from this
// sender is delivered. Not what its direct slots do: a queued call may be posted before them.
void signal_begins(QObject *sender, int, void **)
{
    __tsan_release(sender);
}

// A thread's end, once the slots of its last signal (QThread::finished) have run. A separate
// address, so that the end of a thread's other signals orders nothing but the join.
void *end_of(const QThread *thread)
{
    return const_cast<char *>(reinterpret_cast<const char *>(thread)) + 1;
}

// The arguments of a queued call are copied after the signal began: by its end they are
// complete too. (A receiver that takes the call before the end sees only the beginning.)
void signal_ends(QObject *sender, int)
{
    __tsan_release(sender);
    if (sender == QThread::currentThread())
        __tsan_release(end_of(static_cast<QThread *>(sender)));
}

// Runs in the receiving thread before each event is delivered. Only queued calls take up a
// hand-over: from their sender's signals, or from handing_over() on the receiver.
bool event_delivered(void **data)
{
    const auto *receiver = static_cast<const QObject *>(data[0]);
    const auto *event = static_cast<const QEvent *>(data[1]);
    if (event && event->type() == QEvent::MetaCall) {
        if (const QObject *sender = static_cast<const QAbstractMetaCallEvent *>(event)->sender())
            __tsan_acquire(const_cast<QObject *>(sender));
        __tsan_acquire(const_cast<QObject *>(receiver));
    }
    // Not handled: Qt delivers the event as usual.
    return false;
}

QSignalSpyCallbackSet callbacks { signal_begins, nullptr, signal_ends, nullptr };

} // namespace

void announce_qt_handovers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qt_register_signal_spy_callbacks(&callbacks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, event_delivered);
    });
}

void handing_over(const QObject *receiver)
{
    __tsan_release(const_cast<QObject *>(receiver));
}

void joined_thread(const QThread *thread)
{
    __tsan_acquire(end_of(thread));
}

void mutex_locked(const QMutex *mutex)
{
    __tsan_acquire(const_cast<QMutex *>(mutex));
}

void mutex_unlocking(const QMutex *mutex)
{
    __tsan_release(const_cast<QMutex *>(mutex));
}

#else

void announce_qt_handovers() { }
void handing_over(const QObject *) { }
void joined_thread(const QThread *) { }
void mutex_locked(const QMutex *) { }
void mutex_unlocking(const QMutex *) { }

#endif
