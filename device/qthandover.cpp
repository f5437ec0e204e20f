/*
 * Reports to ThreadSanitizer the ordering between threads that Qt sets up unseen: the spy releases
 * a shared address as a signal begins, and the event callback acquires it before delivery.
 */
#include "device/qthandover.h"

#if defined(__SANITIZE_THREAD__)

#include <QtCore/private/qobject_p.h>

#include <mutex>
#include <sanitizer/tsan_interface.h>

namespace {

// One clock for all of Qt's hand-overs: coarse, but it only orders what Qt itself orders.
char handover;

void signal_begins(QObject *, int, void **)
{
    __tsan_release(&handover);
}

bool event_delivered(void **)
{
    __tsan_acquire(&handover);
    // True would tell Qt the event is already handled, and it would not be delivered.
    return false;
}

// Qt keeps the pointer it is given, so this must live as long as the process.
QSignalSpyCallbackSet callbacks { signal_begins, nullptr, nullptr, nullptr };

} // namespace

void announce_qt_handovers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qt_register_signal_spy_callbacks(&callbacks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, event_delivered);
    });
}

void handing_over()
{
    __tsan_release(&handover);
}

void joined_thread()
{
    __tsan_acquire(&handover);
}

#else

void announce_qt_handovers() { }
void handing_over() { }
void joined_thread() { }

#endif
