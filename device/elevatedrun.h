#pragma once
// Runs a program with an administrator's rights, after the user's consent, and waits for its
// end: Windows asks through its consent prompt; Linux has no such step here. One source file
// per platform.

#include <QString>
#include <QStringList>

#include <functional>

struct ElevatedRun {
    bool started = false;
    // The program's exit code; -1 when it did not end within the wait.
    int exit_code = -1;
    // Why it did not start, or did not end, for a person.
    QString error;
};

// Waits at most timeout_ms, asking `cancelled` between short waits. A program that outlives
// the wait is left to end by itself: it installs a driver, and cutting it off helps nobody.
ElevatedRun run_elevated(const QString &program, const QStringList &arguments, int timeout_ms,
                         const std::function<bool()> &cancelled);
