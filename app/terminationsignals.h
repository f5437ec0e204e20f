#pragma once
// SIGINT, SIGTERM and SIGHUP end the event loop instead of the process, so the worker is
// stopped and the work area removed as after a normal close.

class QCoreApplication;

void watch_termination_signals(QCoreApplication *app);
