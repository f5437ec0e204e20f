/*
 * Retries a lock whose holder is on its way out, and reads that state from the holder's role text:
 * an empty role or the ending suffix means it is worth waiting for.
 */
#include "device/machinelock.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>

#include <utility>

namespace {

// How often the lock is tried again while its holder ends.
constexpr int retry_ms = 100;
const QLatin1String ending_suffix(" ending");

} // namespace

bool MachineLock::Holder::ending() const
{
    return role.isEmpty() || role.endsWith(ending_suffix);
}

bool MachineLock::acquire_waiting(Holder *holder, int patience_ms)
{
    const QDeadlineTimer deadline(patience_ms);
    bool told = false;
    for (;;) {
        if (acquire(holder))
            return true;
        // The deadline is checked after an attempt, so a patience of 0 still tries once; a holder
        // that serves ends the wait at once.
        if (!holder->ending() || deadline.hasExpired())
            return false;
        if (!std::exchange(told, true))
            qInfo().noquote() << QStringLiteral("The devices are held by %1, which does not "
                                                "serve: waiting up to %2 ms for it to end")
                                     .arg(holder->text)
                                     .arg(patience_ms);
        QThread::msleep(retry_ms);
    }
}

bool MachineLock::is_velkora_role(const QString &role)
{
    // A program of ours that is ending says so after its name.
    const QString name = role.endsWith(ending_suffix) ? role.chopped(ending_suffix.size()) : role;
    // "velkora-flash ending" is compared as "velkora-flash"; an empty role matches neither name.
    return name == QLatin1String("velkora-upgrade") || name == QLatin1String("velkora-flash");
}
