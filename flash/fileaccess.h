#pragma once
// How velkora-flash opens a file named on its command line, where the platforms differ. One
// source file per platform.

#include <QByteArray>

#include <sys/stat.h>

namespace file_access {

// A descriptor for reading the whole file as bytes, without waiting for a FIFO's writer and
// without becoming the controlling terminal; -1 with errno set.
int open_for_reading(const QByteArray &name);
// Whether the status is that of a socket, where the platform has them in its file system.
bool is_socket(unsigned mode);

} // namespace file_access
