/*
 * Reads a named file into memory within a size cap, and tells beforehand whether a path can serve
 * as an output file. read() checks type and size by path, opens, checks the opened file again,
 * then reads up to one byte past the cap. may_write() shares the naming of file kinds with it, and
 * line_with_nul() serves callers that parse the bytes as text.
 */
#include "flash/inputfile.h"

#include "flash/fileaccess.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (file_access::is_socket(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// Why a file of this status cannot be read, or empty.
QString unusable(const struct stat &status, qint64 cap)
{
    // The type comes first because st_size tells nothing useful about a FIFO or a device.
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("it is %1, not a regular file").arg(kind_of(status.st_mode));
    if (status.st_size > cap)
        return QStringLiteral("it is %1 bytes, more than the %2 allowed")
            .arg(qint64(status.st_size))
            .arg(cap);
    return QString();
}

} // namespace

namespace input_file {

bool read(const QString &path, const QString &what, qint64 cap, QByteArray *bytes, QString *error)
{
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot use %1 %2: %3").arg(what, path, why);
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(name.constData(), &status) != 0)
        return fail(errno_text(errno));
    QString why = unusable(status, cap);
    if (!why.isEmpty())
        return fail(why);
    // Exchanged for a FIFO since: the open must not wait for a writer.
    const int fd = file_access::open_for_reading(name);
    if (fd < 0)
        return fail(errno_text(errno));
    // The path may name another file by now, so the descriptor itself is put to the same test. A
    // file of exactly cap bytes passes.
    if (::fstat(fd, &status) != 0 || !(why = unusable(status, cap)).isEmpty()) {
        ::close(fd);
        return fail(why.isEmpty() ? errno_text(errno) : why);
    }
    // One byte more than the cap shows a file that grew since.
    QByteArray content(int(cap) + 1, Qt::Uninitialized);
    qint64 got = 0;
    // A read may return less than asked for, so the loop runs until end of file or a full buffer:
    // 65537 bytes for a cap of 65536.
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may change errno, so it is saved first.
            const int read_error = errno;
            ::close(fd);
            return fail(errno_text(read_error));
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > cap)
        return fail(QStringLiteral("it grew beyond the %1 bytes allowed").arg(cap));
    // Cuts off the part of the buffer that was never filled; a file that shrank since is returned
    // as short as it was read.
    content.truncate(int(got));
    *bytes = content;
    return true;
}

bool may_write(const QString &path, const QString &what, QString *error)
{
    struct stat status;
    // A stat that fails for another reason than a missing file also gives true, so true does not
    // promise that opening will succeed.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return true;
    if (S_ISREG(status.st_mode))
        return true;
    *error = QStringLiteral("cannot use %1 %2: it is %3, not a regular file")
                 .arg(what, path, kind_of(status.st_mode));
    return false;
}

int line_with_nul(const QByteArray &text)
{
    const int at = text.indexOf('\0');
    return at < 0 ? 0 : text.left(at).count('\n') + 1;
}

} // namespace input_file
