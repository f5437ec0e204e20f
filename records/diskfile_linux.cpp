#include "records/diskfile.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace disk_file {

ssize_t write(int fd, const void *data, size_t size)
{
    return ::write(fd, data, size);
}

int flush(int fd)
{
    return ::fsync(fd);
}

void flush_directory_of(const QString &file_path)
{
    const QByteArray directory = QFile::encodeName(QFileInfo(file_path).absolutePath());
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY);
    // A directory that cannot be opened or flushed is passed over in silence, so the entry's
    // durability is best effort.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

qint64 size(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 ? qint64(status.st_size) : -1;
}

bool byte_at(int fd, qint64 offset, char *byte)
{
    return ::pread(fd, byte, 1, off_t(offset)) == 1;
}

bool truncate(int fd, qint64 size)
{
    return ::ftruncate(fd, off_t(size)) == 0 && ::fsync(fd) == 0;
}

QByteArray csv_preamble()
{
    return QByteArray();
}

} // namespace disk_file
