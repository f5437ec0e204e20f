#pragma once
// SIGINT, SIGTERM and SIGHUP end the event loop instead of the process, so the worker is
// stopped and the work area removed as after a normal close.

#include <functional>

class QCoreApplication;

// Holds the three signals back from the start of main, while the application object is built,
// so that one arriving then waits for watch_termination_signals instead of killing the process
// with the work area still on disk. SIGPIPE is ignored from then on.
void hold_termination_signals();
// For a run with nothing to clean up (a question to the record database): the signals end the
// process at once again, as they do by default.
void release_termination_signals();
// From now on each of the signals cancels every tool run at once (never a write, which runs to
// its end), so that even a run blocking start-up cannot hold the program, and then runs react
// in the event loop; one held back until now does so as soon as the loop runs.
void watch_termination_signals(QCoreApplication *app, std::function<void()> react);
