#pragma once
// One velkora-flash serving devices per machine, whoever runs it: two would both serve the same
// units and give them contradictory outcomes. The lock is held while devices are served and
// depends on nothing of the user's environment; the system releases it with the process, so a
// lock is never stale. One source file per platform holds how it is taken.

#include <QString>

class QSocketNotifier;

class MachineLock {
public:
    MachineLock() = default;
    ~MachineLock();
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // The lock's name on every machine. Builds with tests let each test run be a machine of its
    // own (set_name); the shipped program never changes it.
    static QString name();
    static void set_name(const QString &name);

    // False when another process holds it; holder then names that process (its program,
    // process id, user and start time, as far as they can be known).
    bool acquire(QString *holder);

private:
    // The platform's handles: the socket on Linux; the mutex and the holder's note on Windows.
    qintptr m_handle = -1;
    qintptr m_note = 0;
    QSocketNotifier *m_notifier = nullptr;
};
