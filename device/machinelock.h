#pragma once
// One program serving devices per machine, whoever runs it: the window and velkora-flash alike,
// since two would both serve the same units and give them contradictory outcomes. The lock is
// held while devices are served and depends on nothing of the user's environment; the system
// releases it with the process, so a lock is never stale. One source file per platform holds
// how it is taken.

#include <QString>
#include <QtGlobal>

#include <functional>

class QObject;
class QSocketNotifier;

class MachineLock {
public:
    // Who holds the lock, as far as it can be known.
    struct Holder {
        // Its program, process id, user and start time, for a message.
        QString text;
        // What the holder says it is ("velkora-upgrade", "velkora-flash"); empty when it did
        // not answer.
        QString role;
        bool same_user = false;

        // A holder that no longer answers, or says it is ending, is on its way out: its
        // event loop has stopped and the system releases the lock with it in a moment.
        bool ending() const;
        // Whether it is one of the programs of velkora, as far as it can be told.
        bool velkora = false;
    };

    // "velkora-upgrade" or "velkora-flash".
    static bool is_velkora_role(const QString &role);

    MachineLock() = default;
    ~MachineLock();
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // The lock's name on every machine. Builds with tests let each test run be a machine of its
    // own (set_name); the shipped programs never change it.
    static QString name();
    static void set_name(const QString &name);
    // What this process tells a refused run it is; "velkora-flash" unless set before acquire.
    static void set_role(const QString &role);

    // False when another process holds it; holder then names that process (its program,
    // process id, user and start time, as far as they can be known).
    bool acquire(QString *holder);
    bool acquire(Holder *holder);
    // As acquire, but a holder that is ending is waited for, up to patience_ms, before the
    // lock is given up; one that serves is not.
    bool acquire_waiting(Holder *holder, int patience_ms);
    // Tells refused runs from now on that this holder is ending (its teardown has begun).
    void mark_ending();

    // While held: called in the holder's thread when a refused run asks it to show itself.
    void on_show_request(std::function<void()> handler);
    // Asks the holder to show itself (a window comes to the front). False when it could not be
    // asked.
    static bool ask_holder_to_show();

private:
    // The platform's handles: the socket on Linux; the mutex, the holder's note and the event
    // a refused run sets to have the holder shown (with its watcher) on Windows.
    qintptr m_handle = -1;
    qintptr m_note = 0;
    qintptr m_show_event = 0;
    QSocketNotifier *m_notifier = nullptr;
    QObject *m_show_watcher = nullptr;
    std::function<void()> m_show;
};
