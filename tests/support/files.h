#pragma once
// Whole-file reading and writing for test fixtures.

#include <QByteArray>
#include <QString>

// The file's bytes; empty when it cannot be read.
QByteArray read_file(const QString &path);
// Replaces the file's contents; true when all bytes were written.
bool write_file(const QString &path, const QByteArray &bytes);
