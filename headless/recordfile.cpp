/*
 * Appends the records of served units to a file of JSON lines and, on request, to a CSV file kept
 * in step with it. open() prepares each file in turn: it opens it for appending, cuts off a torn
 * tail, makes a new directory entry durable and writes the CSV header into an empty file. After
 * that append() writes and syncs both lines under one mutex, so records from several threads do
 * not mix.
 */
#include "headless/recordfile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Makes a newly created file's directory entry durable too.
void sync_directory(const QString &file_path)
{
    const QByteArray directory = QFile::encodeName(QFileInfo(file_path).absolutePath());
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Cuts a last line without its line feed, which only a write cut short can have left.
bool drop_torn_tail(QFile &file)
{
    const qint64 size = file.size();
    if (size == 0)
        return true;
    // The append handle is write-only, so a second handle reads the contents.
    QFile reader(file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = reader.readAll();
    if (bytes.endsWith('\n'))
        return true;
    // For the bytes 'ab\ncd' the last line feed is at 2, so 3 bytes stay; without one, -1 + 1
    // empties the file.
    const qint64 keep = bytes.lastIndexOf('\n') + 1;
    qWarning() << "Cutting off an incomplete last record of" << file.fileName() << "at" << keep;
    return file.resize(keep) && ::fsync(file.handle()) == 0;
}

} // namespace

QString RecordFile::csv_path_for(const QString &path)
{
    const QFileInfo info(path);
    const QString csv
        = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".csv");
    // 'units.json' gives './units.csv' and 'units' gives 'units.csv'. For 'units.csv' both cleaned
    // paths are equal, so the result is 'units.csv.csv'.
    if (info.suffix().isEmpty() || QDir::cleanPath(csv) == QDir::cleanPath(path))
        return path + QStringLiteral(".csv");
    return csv;
}

bool RecordFile::open(const QString &path, bool with_csv, QString *error)
{
    if (!open_one(m_json, path, QByteArray(), error))
        return false;
    return !with_csv
        || open_one(m_csv, csv_path_for(path), csv_line(UnitRecord::csv_header()), error);
}

bool RecordFile::open_one(QFile &file, const QString &path, const QByteArray &header,
                          QString *error)
{
    const bool existed = QFileInfo::exists(path);
    file.setFileName(path);
    // Append opens with O_APPEND; unbuffered, each line goes out in one write().
    if (!file.open(QIODevice::Append | QIODevice::Unbuffered) || !drop_torn_tail(file)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!existed)
        sync_directory(path);
    // Goes by size, not by existed: a header torn in a crash has just been cut off and is written
    // anew.
    if (file.size() == 0 && !header.isEmpty() && !append_line(file, header)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool RecordFile::append_line(QFile &file, const QByteArray &line)
{
    return file.write(line) == line.size() && ::fsync(file.handle()) == 0;
}

bool RecordFile::append(const UnitRecord &record)
{
    const QByteArray json = QJsonDocument(record.to_json()).toJson(QJsonDocument::Compact) + '\n';
    QMutexLocker lock(&m_mutex);
    bool written = append_line(m_json, json);
    // The CSV line is tried even when the JSON line failed; written stays false then.
    if (m_csv.isOpen())
        written = append_line(m_csv, csv_line(record.csv_fields())) && written;
    if (!written)
        qWarning() << "Could not append the record of" << record.port_path << "to" << path();
    return written;
}
