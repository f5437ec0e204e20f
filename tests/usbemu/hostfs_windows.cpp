// Under Windows the locks are LockFileEx on a file (a directory's is ".lock" inside it), held by
// the wineserver for every process of the prefix and released with the descriptor. Every file
// is opened as bytes.

#include "hostfs.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace hostfs {

namespace {

int lock(const std::string &path, DWORD flags)
{
    const int fd = _open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, 0644);
    if (fd < 0)
        return -1;
    OVERLAPPED whole = {};
    if (!LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | flags,
                    0, 1, 0, &whole)) {
        _close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int lock_directory(const std::string &dir)
{
    return lock(dir + "/.lock", 0);
}

int try_lock_file(const std::string &path)
{
    return lock(path, LOCKFILE_FAIL_IMMEDIATELY);
}

bool read_at(const std::string &path, uint32_t offset, void *data, size_t length)
{
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        return false;
    const bool ok = _lseeki64(fd, offset, SEEK_SET) == offset
        && _read(fd, data, unsigned(length)) == int(length);
    _close(fd);
    return ok;
}

bool write_at(const std::string &path, uint32_t offset, const void *data, size_t length)
{
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, 0644);
    if (fd < 0)
        return false;
    const bool ok = _lseeki64(fd, offset, SEEK_SET) == offset
        && _write(fd, data, unsigned(length)) == int(length);
    return _close(fd) == 0 && ok;
}

bool make_directory(const std::string &path)
{
    return _mkdir(path.c_str()) == 0;
}

bool replace(const std::string &from, const std::string &to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

} // namespace hostfs
