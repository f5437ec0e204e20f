#include "headless/machinelock.h"

#include <QDir>
#include <QStandardPaths>

QString MachineLock::default_path()
{
    QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty())
        directory = QDir::tempPath();
    return directory + QStringLiteral("/velkora-flash.lock");
}

bool MachineLock::acquire(const QString &path, QString *holder)
{
    m_lock = std::make_unique<QLockFile>(path);
    // Only a holder that is gone makes the lock stale, never its age: a station runs for days.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return true;
    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock->error() == QLockFile::LockFailedError
        && m_lock->getLockInfo(&pid, &host, &application))
        *holder = QStringLiteral("%1 (process %2 on %3)").arg(application).arg(pid).arg(host);
    else
        *holder = QStringLiteral("unknown: the lock file %1 cannot be taken").arg(path);
    return false;
}
