#pragma once
// Under ThreadSanitizer, tells the tool of the hand-overs between threads that Qt orders inside
// its own libraries, which are not instrumented: a signal emitted by an object before a queued
// call from that object is delivered in another thread, a call posted to an object before it
// is delivered, a thread's end before QThread::wait returns, and the unlocking of a QMutex
// before its next lock. Each hand-over is tied to its own object, so a race outside them is
// still reported. Elsewhere these do nothing.

// Set in a ThreadSanitizer build, where the functions below do their work; GCC names such a
// build by a macro, clang by a feature.
#if defined(__SANITIZE_THREAD__)
#define VELKORA_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKORA_TSAN_BUILD 1
#endif
#endif

class QMutex;
class QObject;
class QThread;

// Once per process, before any thread is started.
void announce_qt_handovers();
// Right after posting a call to the receiver's thread without a signal
// (QMetaObject::invokeMethod with Qt::QueuedConnection): the call's functor and arguments are
// copied inside invokeMethod, so only an announcement after it covers them.
void handing_over(const QObject *receiver);
// After QThread::wait returned true: everything the thread did happened before.
void joined_thread(const QThread *thread);
// Right after locking a QMutex (also when QWaitCondition::wait returns), and right before
// unlocking it (also before QWaitCondition::wait).
void mutex_locked(const QMutex *mutex);
void mutex_unlocking(const QMutex *mutex);
