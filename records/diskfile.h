#pragma once
// What the record file needs of an open file that differs by platform: a write that is one
// system call, a flush to the disk itself (fsync on Linux, FlushFileBuffers on Windows), and
// taking a torn record back. One source file per platform.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace disk_file {

// As write(2): the bytes written, or -1 with errno set.
ssize_t write(int fd, const void *data, size_t size);
// Flushes the file's data to the disk; 0, or -1 with errno set.
int flush(int fd);
// Makes a newly created file's directory entry durable too, where the platform asks for it.
void flush_directory_of(const QString &file_path);
// The file's size, or -1 with errno set.
qint64 size(int fd);
// The byte at offset, read without moving the file's position.
bool byte_at(int fd, qint64 offset, char *byte);
// Cuts the file to size and flushes it.
bool truncate(int fd, qint64 size);
// What a new CSV file begins with: a UTF-8 byte-order mark on Windows, where Excel takes a CSV
// file without one for the ANSI code page; nothing on Linux.
QByteArray csv_preamble();

} // namespace disk_file
