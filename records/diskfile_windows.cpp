// On Windows the C runtime's descriptors stand on file HANDLEs, which FlushFileBuffers writes
// through to the disk. A directory entry needs no flush of its own on NTFS.

#include "records/diskfile.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

namespace disk_file {

namespace {

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

} // namespace

ssize_t write(int fd, const void *data, size_t size)
{
    return ::_write(fd, data, unsigned(qMin<size_t>(size, 0x7fffffff)));
}

int flush(int fd)
{
    const HANDLE file = handle_of(fd);
    if (file == INVALID_HANDLE_VALUE || !FlushFileBuffers(file)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

void flush_directory_of(const QString &) { }

qint64 size(int fd)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(fd), &size)) {
        errno = EIO;
        return -1;
    }
    return size.QuadPart;
}

bool byte_at(int fd, qint64 offset, char *byte)
{
    // A read at an offset of its own leaves the descriptor's position as it was.
    OVERLAPPED at = {};
    at.Offset = DWORD(offset & 0xffffffff);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    const qint64 position = ::_lseeki64(fd, 0, SEEK_CUR);
    const bool read = ReadFile(handle_of(fd), byte, 1, &got, &at) && got == 1;
    ::_lseeki64(fd, position, SEEK_SET);
    return read;
}

bool truncate(int fd, qint64 size)
{
    return ::_chsize_s(fd, size) == 0 && flush(fd) == 0;
}

QByteArray csv_preamble()
{
    return QByteArrayLiteral("\xEF\xBB\xBF");
}

} // namespace disk_file
