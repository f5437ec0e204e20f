// On Linux the lock is a Unix socket bound to a fixed name in the abstract namespace: one
// namespace for the whole machine (its network namespace), reachable by every user, needing no
// directory, and gone with its process. A refused run connects to it and asks the kernel who
// holds it (SO_PEERCRED), then reads the rest from /proc. The holder writes its role to every
// connection and takes "show" from one as the request to come to the front.

#include "device/machinelock.h"

#include "device/foreigntext.h"

#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString lock_name = QStringLiteral("velkora-flash-machine-lock");
QByteArray own_role = "velkora-flash";
const QByteArray show_request = "show\n";
// How long a refused run waits for the holder to say what it is.
constexpr int role_wait_ms = 500;
// Askers served at once; more are turned away, so that none can hold the holder's resources.
constexpr int max_askers = 8;
int askers = 0;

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

int connect_to(const QString &name)
{
    sockaddr_un address;
    const socklen_t length = abstract_address(name, &address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The holder's first line, waited for a bounded time.
QString read_role(int fd)
{
    pollfd ready = { fd, POLLIN, 0 };
    if (::poll(&ready, 1, role_wait_ms) != 1)
        return QString();
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return QString();
    return QString::fromUtf8(QByteArray(buffer, int(got)).split('\n').first());
}

MachineLock::Holder describe_holder(const QString &name)
{
    MachineLock::Holder holder;
    const int fd = connect_to(name);
    if (fd < 0) {
        holder.text = QStringLiteral("a process that cannot be asked (%1)")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return holder;
    }
    ucred peer = {};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0;
    holder.role = read_role(fd);
    ::close(fd);
    if (!known) {
        holder.text = QStringLiteral("a process that cannot be asked");
        return holder;
    }
    holder.same_user = peer.uid == ::getuid();
    // Any program may hold the name and call itself anything: what it says is shown escaped.
    QByteArray comm = proc_file(peer.pid, "comm");
    if (comm.endsWith('\n'))
        comm.chop(1);
    const QString program = escaped_text(QString::fromLocal8Bit(comm));
    const QString started = start_time_of(peer.pid);
    const QString process
        = QStringLiteral("process %1 of user %2%3")
              .arg(peer.pid)
              .arg(user_of(peer.uid),
                   started.isEmpty() ? QString() : QStringLiteral(", started ") + started);
    holder.velkora = MachineLock::is_velkora_role(holder.role)
        || (holder.role.isEmpty() && MachineLock::is_velkora_role(program));
    if (!holder.velkora) {
        holder.text = QStringLiteral("a program that is not velkora (%1, %2)")
                          .arg(program.isEmpty() ? QStringLiteral("unnamed") : program, process);
        holder.role = escaped_text(holder.role);
        return holder;
    }
    holder.text = QStringLiteral("%1 (%2)").arg(program, process);
    return holder;
}

} // namespace

MachineLock::~MachineLock()
{
    if (m_notifier) {
        for (QSocketNotifier *asker : m_notifier->findChildren<QSocketNotifier *>())
            ::close(int(asker->socket()));
    }
    delete m_notifier;
    if (m_handle >= 0)
        ::close(m_handle);
}

QString MachineLock::name()
{
    return lock_name;
}

void MachineLock::set_name(const QString &name)
{
    lock_name = name;
}

void MachineLock::set_role(const QString &role)
{
    own_role = role.toUtf8();
}

bool MachineLock::acquire(QString *holder)
{
    Holder who;
    const bool taken = acquire(&who);
    *holder = who.text;
    return taken;
}

bool MachineLock::acquire(Holder *holder)
{
    sockaddr_un address;
    const socklen_t length = abstract_address(lock_name, &address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        holder->text = QStringLiteral("unknown: no socket for the lock (%1)")
                           .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Listening lets a refused run connect and learn who holds it; the event loop takes such
    // connections off the queue, tells each its role and closes it once it has said what it
    // wants or left, so that the queue never fills.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, 8) == 0) {
        m_handle = fd;
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this, fd] {
            const int asker = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (asker < 0)
                return;
            if (askers >= max_askers) {
                ::close(asker);
                return;
            }
            // Without SIGPIPE, and whatever comes of it: an asker may have gone already, leaving
            // its request behind to be read.
            const QByteArray role = own_role + '\n';
            ::send(asker, role.constData(), size_t(role.size()), MSG_NOSIGNAL);
            ++askers;
            auto *request = new QSocketNotifier(asker, QSocketNotifier::Read, m_notifier);
            QObject::connect(request, &QSocketNotifier::activated, request, [this, request, asker] {
                char buffer[16];
                const ssize_t got = ::read(asker, buffer, sizeof buffer);
                if (got < 0 && errno == EAGAIN)
                    return;
                request->setEnabled(false);
                ::close(asker);
                --askers;
                request->deleteLater();
                if (got > 0 && QByteArray(buffer, int(got)).startsWith(show_request) && m_show)
                    m_show();
            });
        });
        return true;
    }
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
        *holder = describe_holder(lock_name);
        return false;
    }
    holder->text = QStringLiteral("unknown: the lock cannot be taken (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(error)));
    return false;
}

void MachineLock::mark_ending()
{
    // Answered only while the event loop runs; in teardown a refused run hears nothing, which
    // tells the same.
    if (!own_role.endsWith(" ending"))
        own_role += " ending";
}

void MachineLock::on_show_request(std::function<void()> handler)
{
    m_show = std::move(handler);
}

bool MachineLock::ask_holder_to_show()
{
    const int fd = connect_to(lock_name);
    if (fd < 0)
        return false;
    const bool sent
        = ::send(fd, show_request.constData(), size_t(show_request.size()), MSG_NOSIGNAL)
        == ssize_t(show_request.size());
    ::close(fd);
    return sent;
}
