#include "records/recordfile.h"

#include "records/diskfile.h"
#include "threads/handoverlocker.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>

// append_line() writes and flushes through these pointers; sizes, single-byte reads and truncation
// call disk_file directly.
RecordFile::SystemCalls RecordFile::system_calls = { disk_file::write, disk_file::flush };

namespace {

// Cuts a last line without its line feed, which only a write cut short can have left.
bool drop_torn_tail(QFile &file)
{
    const qint64 size = file.size();
    if (size == 0)
        return true;
    QFile reader(file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = reader.readAll();
    if (bytes.endsWith('\n'))
        return true;
    // With 5 bytes, A, line feed, B, line feed, C, the last line feed is at 3 and 4 bytes stay.
    // With no line feed at all, -1 + 1 gives 0 and the file is emptied.
    const qint64 keep = bytes.lastIndexOf('\n') + 1;
    qWarning() << "Cutting off an incomplete last record of" << file.fileName() << "at" << keep;
    return file.resize(keep) && disk_file::flush(file.handle()) == 0;
}

} // namespace

QString RecordFile::csv_path_for(const QString &path)
{
    const QFileInfo info(path);
    const QString csv
        = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".csv");
    // runs/a.b.jsonl gives runs/a.b.csv. A name without a suffix just gains one, runs/units
    // becoming runs/units.csv, and a records file itself named runs/units.csv gets
    // runs/units.csv.csv, so that its CSV does not land on it.
    if (info.suffix().isEmpty() || QDir::cleanPath(csv) == QDir::cleanPath(path))
        return path + QStringLiteral(".csv");
    return csv;
}

QList<QJsonObject> RecordFile::read_records(const QString &path, QStringList *torn, QString *error)
{
    QList<QJsonObject> records;
    for_each_record(
        path,
        [&records](const QJsonObject &record) {
            records.append(record);
            return true;
        },
        torn, error);
    return records;
}

bool RecordFile::for_each_record(const QString &path,
                                 const std::function<bool(const QJsonObject &)> &each,
                                 QStringList *torn, QString *error)
{
    if (error)
        error->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    for (int number = 1; !file.atEnd(); ++number) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError parse;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parse);
        if (parse.error == QJsonParseError::NoError && document.isObject()) {
            if (!each(document.object()))
                return false;
        } else if (torn) {
            torn->append(
                QStringLiteral("line %1: %2").arg(number).arg(QString::fromUtf8(line.left(80))));
        }
    }
    return true;
}

bool RecordFile::open(const QString &path, bool with_csv, QString *error)
{
    if (!open_one(m_json, path, QByteArray(), error))
        return false;
    return !with_csv
        || open_one(m_csv, csv_path_for(path),
                    disk_file::csv_preamble() + csv_line(UnitRecord::csv_header()), error);
}

// Whether the file begins with this header line; a file that may only be written is taken
// as it is.
static bool same_header(QFile &file, const QByteArray &header)
{
    if (!file.isReadable())
        return true;
    const qint64 end = file.pos();
    file.seek(0);
    const QByteArray first = file.readLine(header.size() + 5);
    file.seek(end);
    // A byte-order mark before the header (as the Windows build writes, or Excel saves) is
    // no column.
    const auto text = [](QByteArray line) {
        if (line.startsWith("\xEF\xBB\xBF"))
            line.remove(0, 3);
        return line.trimmed();
    };
    return text(first) == text(header);
}

bool RecordFile::open_one(QFile &file, const QString &path, const QByteArray &header,
                          QString *error)
{
    const bool existed = QFileInfo::exists(path);
    file.setFileName(path);
    // Append opens with O_APPEND, so each line lands at the end in one write(); reading lets
    // an append see whether the file ends in a whole line. A file that may only be written
    // is still written.
    const bool opened = file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)
        || file.open(QIODevice::Append | QIODevice::Unbuffered);
    if (!opened || !drop_torn_tail(file)) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    if (!existed)
        disk_file::flush_directory_of(path);
    if (file.size() > 0 && !header.isEmpty() && !same_header(file, header)) {
        // Rows of more columns under an older header would be read against the wrong names.
        *error = QStringLiteral("%1 has the columns of another version of this program; give a "
                                "new CSV file (the records file keeps every record)")
                     .arg(QDir::toNativeSeparators(path));
        file.close();
        return false;
    }
    if (file.size() == 0 && !header.isEmpty()) {
        Appended written;
        if (!append_line(file, header, &written, error)) {
            take_back(file, written);
            file.close();
            return false;
        }
    }
    return true;
}

bool RecordFile::append_line(QFile &file, const QByteArray &line, Appended *written, QString *error)
{
    const int fd = file.handle();
    const qint64 size = fd < 0 ? -1 : disk_file::size(fd);
    if (size < 0) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(QDir::toNativeSeparators(file.fileName()),
                          fd < 0 ? QStringLiteral("not open")
                                 : QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    written->size_before = size;
    // A line torn earlier (by a crash this file survived, or a full disk whose torn line could
    // not be taken back) is ended first, so that it cannot swallow this one.
    QByteArray bytes = line;
    // Where that cannot be seen, an empty line is the lesser harm.
    char last = '\n';
    if (size > 0 && (!disk_file::byte_at(fd, size - 1, &last) || last != '\n'))
        bytes.prepend(line.endsWith("\r\n") ? "\r\n" : "\n");
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n
            = system_calls.write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString reason = n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                         : QStringLiteral("nothing written");
            *error = QStringLiteral("cannot write %1: %2 (%3 of %4 bytes written)")
                         .arg(QDir::toNativeSeparators(file.fileName()), reason)
                         .arg(done)
                         .arg(bytes.size());
            return false;
        }
        done += n;
        written->bytes = done;
    }
    if (system_calls.fsync(fd) != 0) {
        *error = QStringLiteral("cannot flush %1 to disk: %2")
                     .arg(QDir::toNativeSeparators(file.fileName()),
                          QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void RecordFile::take_back(QFile &file, const Appended &written)
{
    const int fd = file.handle();
    // Cuts only if the file has grown by just these bytes: with 100 before and 30 written, a size
    // of 130 is cut back to 100, but 180 means something else was appended, and cutting would lose
    // it.
    if (written.size_before < 0 || written.bytes == 0 || fd < 0
        || disk_file::size(fd) != written.size_before + written.bytes)
        return;
    disk_file::truncate(fd, written.size_before);
}

bool RecordFile::append(const UnitRecord &record)
{
    const QJsonObject object = record.to_json();
    // Compact JSON holds no raw line feed, as those inside strings are escaped, so each record
    // stays on one line.
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    HandoverLocker lock(&m_mutex);
    Appended json_written;
    Appended csv_written;
    QString error;
    bool written = append_line(m_json, json, &json_written, &error);
    if (written && m_csv.isOpen())
        written = append_line(m_csv, csv_line(record.csv_fields()), &csv_written, &error);
    if (written) {
        // lastError() thus speaks of the latest append() only.
        m_error.clear();
        // Called only once each open file has the record flushed, and with the locker still in
        // scope, so a slow listener holds up other appends.
        if (m_appended)
            m_appended(object);
        return true;
    }
    // A JSON line written whole is taken back too when its CSV line fails, so that both files go
    // on holding the same records.
    take_back(m_json, json_written);
    if (m_csv.isOpen())
        take_back(m_csv, csv_written);
    m_error = error;
    qWarning().noquote() << "Could not append the record of" << record.port_path << "-" << error;
    return false;
}

void RecordFile::on_appended(std::function<void(const QJsonObject &)> listener)
{
    HandoverLocker lock(&m_mutex);
    m_appended = std::move(listener);
}

QString RecordFile::lastError() const
{
    HandoverLocker lock(&m_mutex);
    return m_error;
}
