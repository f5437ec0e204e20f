#include "threads/qthandover.h"

#ifdef VELKORA_TSAN_BUILD

#include <QThread>
#include <QtCore/private/qobject_p.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sanitizer/tsan_interface.h>
#include <thread>

namespace {

// Signals being emitted, counted by a hash of their sender, in all threads and in this one. A
// queued call's arguments are copied after its signal began, and the release at the signal's
// end covers them, so a receiver takes a call only once its sender's signals in other threads
// have ended. Relaxed atomics, which order nothing for the tool; two senders that share a count
// only make a receiver wait a little longer.
constexpr std::size_t emission_buckets = 1024;
std::atomic<int> emissions[emission_buckets];
thread_local int own_emissions[emission_buckets];
// A receiver waits no longer than this, should a sender's slot itself wait (a blocking call).
constexpr auto longest_emission_wait = std::chrono::milliseconds(100);

std::size_t bucket_of(const QObject *sender)
{
    return (reinterpret_cast<std::uintptr_t>(sender) >> 4) % emission_buckets;
}

void wait_for_emissions_of(const QObject *sender)
{
    const std::size_t bucket = bucket_of(sender);
    const auto deadline = std::chrono::steady_clock::now() + longest_emission_wait;
    while (emissions[bucket].load(std::memory_order_relaxed) > own_emissions[bucket]
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

// Everything the emitting thread did before the signal happens before a queued call from this
// sender is delivered. Not what its direct slots do: a queued call may be posted before them.
void signal_begins(QObject *sender, int, void **)
{
    __tsan_release(sender);
    const std::size_t bucket = bucket_of(sender);
    ++own_emissions[bucket];
    emissions[bucket].fetch_add(1, std::memory_order_relaxed);
}

// A thread's end, once the slots of its last signal (QThread::finished) have run. A separate
// address, so that the end of a thread's other signals orders nothing but the join.
void *end_of(const QThread *thread)
{
    return const_cast<char *>(reinterpret_cast<const char *>(thread)) + 1;
}

// The arguments of a queued call are copied after the signal began: by its end they are
// complete too, and its receiver waits for that end (wait_for_emissions_of).
void signal_ends(QObject *sender, int)
{
    __tsan_release(sender);
    if (sender == QThread::currentThread())
        __tsan_release(end_of(static_cast<QThread *>(sender)));
    const std::size_t bucket = bucket_of(sender);
    emissions[bucket].fetch_sub(1, std::memory_order_relaxed);
    --own_emissions[bucket];
}

// Runs in the receiving thread before each event is delivered. Only queued calls take up a
// hand-over: from their sender's signals, or from handing_over() on the receiver.
bool event_delivered(void **data)
{
    const auto *receiver = static_cast<const QObject *>(data[0]);
    const auto *event = static_cast<const QEvent *>(data[1]);
    if (event && event->type() == QEvent::MetaCall) {
        if (const QObject *sender = static_cast<const QAbstractMetaCallEvent *>(event)->sender()) {
            wait_for_emissions_of(sender);
            __tsan_acquire(const_cast<QObject *>(sender));
        }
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
