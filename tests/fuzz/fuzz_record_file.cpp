// The record file from any earlier contents (torn lines anywhere) through appends, one of them
// cut short by a full disk, a reopening and one more append. The input: a flags byte, the
// earlier contents up to a zero byte, then the records' port and reason texts separated by
// zero bytes. Every append must succeed but the one cut short, which must be reported, and
// the reader must give back exactly the records appended, after whatever the earlier
// contents held.
#include "fuzzsupport.h"
#include "records/recordfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

QTemporaryDir *scratch = nullptr;
// The share of the first write that reaches the disk, in sixteenths.
int cut_sixteenths = 0;
bool cut_done = false;

ssize_t full_disk_write(int fd, const void *bytes, size_t size)
{
    const size_t part = size * size_t(cut_sixteenths) / 16;
    if (cut_done || part == 0) {
        errno = ENOSPC;
        return -1;
    }
    cut_done = true;
    return ::write(fd, bytes, part);
}

UnitRecord record(const QString &port, const QString &reason)
{
    UnitRecord unit;
    unit.start = QDateTime::fromMSecsSinceEpoch(1715000000000, Qt::UTC);
    unit.end = unit.start.addMSecs(8250);
    unit.station = QStringLiteral("fuzz");
    unit.port_path = port;
    unit.serial = reason.left(4);
    unit.reason = reason;
    unit.outcome = Outcome::done;
    return unit;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    // fsync costs nothing on a memory file system.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/fuzz_records_XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/fuzz_records_XXXXXX"));
    scratch = &dir;
    return dir.isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int flags = data[0];
    const bool with_csv = flags & 1;
    const int faulty = (flags >> 1) & 7;
    cut_sixteenths = flags >> 4;
    QList<QByteArray> parts
        = QByteArray(reinterpret_cast<const char *>(data) + 1, int(size - 1)).split('\0');
    const QByteArray earlier = parts.takeFirst();

    const QString path = scratch->filePath(QStringLiteral("records.jsonl"));
    QFile::remove(RecordFile::csv_path_for(path));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(earlier) != earlier.size())
            abort();
    }

    QList<QJsonObject> expected;
    {
        RecordFile file;
        QString error;
        if (!file.open(path, with_csv, &error))
            abort();
        for (int i = 0; i * 2 < parts.size() && i < 8; ++i) {
            const UnitRecord unit = record(QString::fromUtf8(parts.at(i * 2)),
                                           QString::fromUtf8(parts.value(i * 2 + 1)));
            if (i == faulty) {
                cut_done = false;
                RecordFile::system_calls = { full_disk_write, ::fsync };
                const bool appended = file.append(unit);
                RecordFile::system_calls = { ::write, ::fsync };
                if (appended || file.lastError().isEmpty())
                    abort();
                continue;
            }
            if (!file.append(unit))
                abort();
            expected.append(unit.to_json());
        }
    }
    {
        RecordFile file;
        QString error;
        const UnitRecord unit = record(QStringLiteral("last"), QString());
        if (!file.open(path, with_csv, &error) || !file.append(unit))
            abort();
        expected.append(unit.to_json());
    }

    QStringList torn;
    QString error;
    const QList<QJsonObject> records = RecordFile::read_records(path, &torn, &error);
    if (!error.isEmpty() || records.size() < expected.size()
        || records.mid(records.size() - expected.size()) != expected)
        abort();
    // Whatever else the reader found came from the earlier contents.
    if (records.size() - expected.size() + torn.size() > earlier.count('\n') + 1)
        abort();
    if (with_csv) {
        QFile csv(RecordFile::csv_path_for(path));
        if (!csv.open(QIODevice::ReadOnly))
            abort();
        const QByteArray rows = csv.readAll();
        if (!rows.startsWith("start,end,") || !rows.endsWith("\r\n"))
            abort();
    }
    return 0;
}
