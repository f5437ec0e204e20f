#pragma once
// Under ThreadSanitizer, tells the tool of the hand-overs between threads that Qt orders inside
// its own libraries, which are not instrumented: a signal emitted by an object before a queued
// call from that object is delivered in another thread, a call posted to an object before it
// is delivered, a thread's end before QThread::wait returns, and the unlocking of a QMutex
// before its next lock. Each hand-over is tied to its own object, so a race outside them is
// still reported. Elsewhere these do nothing.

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
