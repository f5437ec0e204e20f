#pragma once
// Whole-file reading and writing for test fixtures.

#include <QByteArray>
#include <QString>
#include <QStringList>

// The file's bytes; empty when it cannot be read.
QByteArray read_file(const QString &path);
// Replaces the file's contents; true when all bytes were written.
bool write_file(const QString &path, const QByteArray &bytes);
// Runs tools/fwimage's generator with the arguments (e.g. "image", path, "--revision", "2.9.0");
// true when it wrote its file.
bool make_fw_image(const QStringList &arguments);
