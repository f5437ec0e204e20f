// A directory is safe when it and every directory above it belong to this user or to root and,
// where others may write, carry the sticky bit: then no one else can rename what lies in it.

#include "device/safedirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString unsafe_one(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("%1 cannot be examined").arg(path);
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is no directory").arg(path);
    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(path).arg(status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX))
        return QStringLiteral("others may write to %1 and it has no sticky bit").arg(path);
    return QString();
}

} // namespace

namespace safe_directory {

QString unsafe_reason(const QString &path)
{
    // Links along the way are resolved once; what is checked is what is used.
    QString current = QFileInfo(path).canonicalFilePath();
    if (current.isEmpty())
        return QStringLiteral("%1 does not exist").arg(path);
    for (;;) {
        const QString reason = unsafe_one(current);
        if (!reason.isEmpty())
            return reason;
        if (current == QLatin1String("/"))
            return QString();
        current = QFileInfo(current).path();
    }
}

QString runtime_directory()
{
    const QString path = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return QString();
    struct stat status;
    // Its own, and private: only then do the directories above it not matter for what it holds.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return QString();
    return unsafe_reason(path).isEmpty() ? QFileInfo(path).canonicalFilePath() : QString();
}

} // namespace safe_directory

HeldDirectory::~HeldDirectory()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
}

bool HeldDirectory::hold(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (m_handle >= 0)
        ::close(int(m_handle));
    m_handle = fd;
    return true;
}

bool HeldDirectory::still_at(const QString &path) const
{
    struct stat held;
    struct stat named;
    if (m_handle < 0 || ::fstat(int(m_handle), &held) != 0
        || ::lstat(QFile::encodeName(path).constData(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISDIR(named.st_mode)
        && named.st_uid == ::geteuid() && (named.st_mode & 077) == 0;
}
