// On Linux the lock is a Unix socket bound to a fixed name in the abstract namespace: one
// namespace for the whole machine (its network namespace), reachable by every user, needing no
// directory, and gone with its process. A refused run connects to it and asks the kernel who
// holds it (SO_PEERCRED), then reads the rest from /proc.

#include "headless/machinelock.h"

#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString lock_name = QStringLiteral("velkora-flash-machine-lock");

socklen_t abstract_address(const QString &name, sockaddr_un *address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const QByteArray bytes = name.toUtf8().left(int(sizeof address->sun_path) - 1);
    // A leading NUL puts the name in the abstract namespace.
    std::memcpy(address->sun_path + 1, bytes.constData(), size_t(bytes.size()));
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(bytes.size()));
}

QByteArray proc_file(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

// When the process started, from its start in clock ticks after boot and the boot time.
QString start_time_of(pid_t pid)
{
    const QByteArray stat = proc_file(pid, "stat");
    // The fields after the command's closing parenthesis; the start time is field 22.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    QFile system(QStringLiteral("/proc/stat"));
    if (fields.size() < 20 || !system.open(QIODevice::ReadOnly))
        return QString();
    qint64 boot = -1;
    for (const QByteArray &line : system.readAll().split('\n')) {
        if (line.startsWith("btime "))
            boot = line.mid(6).trimmed().toLongLong();
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || ticks <= 0)
        return QString();
    const qint64 started = boot * 1000 + fields.at(19).toLongLong() * 1000 / ticks;
    return QDateTime::fromMSecsSinceEpoch(started).toString(Qt::ISODate);
}

QString user_of(uid_t uid)
{
    passwd entry;
    passwd *found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("uid %1").arg(uid);
}

QString describe_holder(const QString &name)
{
    sockaddr_un address;
    const socklen_t length = abstract_address(name, &address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("unknown (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    ucred holder = {};
    socklen_t size = sizeof holder;
    const bool known = ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
        && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 && holder.pid > 0;
    ::close(fd);
    if (!known)
        return QStringLiteral("a process that cannot be asked");
    const QString program = QString::fromLocal8Bit(proc_file(holder.pid, "comm").trimmed());
    const QString started = start_time_of(holder.pid);
    return QStringLiteral("%1 (process %2 of user %3%4)")
        .arg(program.isEmpty() ? QStringLiteral("a process") : program)
        .arg(holder.pid)
        .arg(user_of(holder.uid),
             started.isEmpty() ? QString() : QStringLiteral(", started ") + started);
}

} // namespace

MachineLock::~MachineLock()
{
    delete m_notifier;
    if (m_handle >= 0)
        ::close(int(m_handle));
}

QString MachineLock::name()
{
    return lock_name;
}

void MachineLock::set_name(const QString &name)
{
    lock_name = name;
}

bool MachineLock::acquire(QString *holder)
{
    sockaddr_un address;
    const socklen_t length = abstract_address(lock_name, &address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *holder = QStringLiteral("unknown: no socket for the lock (%1)")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Listening lets a refused run connect and learn who holds it; the event loop takes such
    // connections off the queue and closes them, so that it never fills.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, 8) == 0) {
        m_handle = fd;
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [fd] {
            const int asker = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (asker >= 0)
                ::close(asker);
        });
        return true;
    }
    const int error = errno;
    ::close(fd);
    *holder = error == EADDRINUSE ? describe_holder(lock_name)
                                  : QStringLiteral("unknown: the lock cannot be taken (%1)")
                                        .arg(QString::fromLocal8Bit(std::strerror(error)));
    return false;
}
