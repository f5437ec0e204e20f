#pragma once
// Under ThreadSanitizer, tells the tool of the hand-overs between threads that Qt orders inside
// its own libraries, which are not instrumented: a signal emitted by one thread before an event
// (a queued call) is delivered in another, and a thread's end before QThread::wait returns.
// Only these are announced, so a race outside them is still reported. Elsewhere these do
// nothing.

// Once per process, before any thread is started.
void announce_qt_handovers();
// Right before posting a call to another thread without a signal (QMetaObject::invokeMethod).
void handing_over();
// After QThread::wait returned true: everything the thread did happened before.
void joined_thread();
