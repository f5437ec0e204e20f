#pragma once
// The files named on velkora-flash's command line, read so that none can hang or flood a run: each
// must be a regular file of a bounded size. A FIFO, a device or a directory is refused from its
// status alone, without opening it, so that neither a blocking open nor an endless read can
// begin.

#include <QByteArray>
#include <QString>

namespace input_file {

// Caps by kind: an image fits the 1 MiB flash with room for a DfuSe container; the text files
// are a few lines.
constexpr qint64 image_cap = 4 * 1024 * 1024;
constexpr qint64 text_cap = 64 * 1024;

// Reads the whole file when it is a regular file of at most cap bytes; false with the reason
// (naming what the file is for and its path) otherwise.
bool read(const QString &path, const QString &what, qint64 cap, QByteArray *bytes, QString *error);
// For a file the run creates or appends to: true when it does not exist yet or is a regular
// file; false with the reason otherwise.
bool may_write(const QString &path, const QString &what, QString *error);
// The 1-based number of the first line holding a NUL byte, or 0 when there is none.
int line_with_nul(const QByteArray &text);

} // namespace input_file
