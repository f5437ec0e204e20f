/*
 * Implements the hostfs operations with POSIX calls: flock for locks that last until the
 * descriptor is closed, pread and pwrite for access at an offset, and rename for replacement.
 */
#include "hostfs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostfs {

int lock_directory(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A signal may interrupt the wait, so EINTR tries again.
    while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    return fd;
}

int try_lock_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a held lock fail at once.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_at(const std::string &path, uint32_t offset, void *data, size_t length)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t n = pread(fd, data, length, off_t(offset));
    close(fd);
    // A short read, as at the end of the file, counts as failure.
    return n == ssize_t(length);
}

bool write_at(const std::string &path, uint32_t offset, const void *data, size_t length)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    const ssize_t n = pwrite(fd, data, length, off_t(offset));
    // close stands first so that it runs even after a failed write.
    return close(fd) == 0 && n == ssize_t(length);
}

bool make_directory(const std::string &path)
{
    return mkdir(path.c_str(), 0755) == 0;
}

bool replace(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace hostfs
