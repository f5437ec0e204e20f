#include "records/recordfile.h"
#include "support/files.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <unistd.h>

namespace {

// Fixed times and texts let the tests compare exact output; only port, outcome and reason vary,
// and the port is what tells the records apart later.
UnitRecord record(const QString &port, Outcome outcome, const QString &reason = QString())
{
    UnitRecord unit;
    unit.start
        = QDateTime::fromString(QStringLiteral("2024-05-06T07:08:09.010Z"), Qt::ISODateWithMs);
    // 8250 ms after the start, which the JSON shows as duration_s 8.25 and the CSV row as 8.250.
    unit.end = unit.start.addMSecs(8250);
    // The comma is deliberate: it forces the CSV writer to quote this field.
    unit.station = QStringLiteral("bench, left");
    unit.port_path = port;
    unit.serial = QStringLiteral("3276375E3231");
    unit.otp_product_type = 132;
    unit.outcome = outcome;
    unit.reason = reason;
    return unit;
}

// Stand-ins for write() and fsync() that fail from the fault_from-th call on, as a disk that
// fills up or breaks down would.
enum class Fault { full, short_then_full, flush_fails };
Fault fault = Fault::full;
int fault_from = 1;
int write_calls = 0;
int fsync_calls = 0;

// Calls before number fault_from go to the real write(). From then on they fail, except that
// short_then_full first lets one half-length write through.
ssize_t faulty_write(int fd, const void *data, size_t size)
{
    // The increment stands first in the condition so that the call is counted whatever the fault
    // is. With flush_fails the writes go through, leaving the failure to faulty_fsync.
    if (++write_calls < fault_from || fault == Fault::flush_fails)
        return ::write(fd, data, size);
    // A single byte cannot be halved without writing nothing, so it fails outright instead.
    if (fault == Fault::short_then_full && size > 1) {
        // Switching to full makes the next call, the one for the remaining half, fail with ENOSPC.
        fault = Fault::full;
        return ::write(fd, data, size / 2);
    }
    errno = ENOSPC;
    return -1;
}

int faulty_fsync(int fd)
{
    // Calls are counted only under flush_fails, because the second operand is not evaluated
    // otherwise.
    if (fault == Fault::flush_fails && ++fsync_calls >= fault_from) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Rows are split at the line feed alone, so one that ended in CRLF keeps its carriage return. A
// torn last row stays in the list and counts as a row.
QList<QByteArray> csv_rows(const QString &path)
{
    QList<QByteArray> rows = read_file(path).split('\n');
    // The newline after the last row yields an empty last element, which is no row; an empty file
    // yields just that element, and so no rows.
    if (!rows.isEmpty() && rows.constLast().isEmpty())
        rows.removeLast();
    return rows;
}

} // namespace

// Lets Fault be a QTest data column and be fetched with QFETCH. The macro specialises a template
// and must stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

// The record file keeps whole lines only: appended ones, and none torn by an earlier crash.
class tst_RecordFile : public QObject {
    Q_OBJECT

private slots:
    void appendsWholeLines()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records.jsonl"));
        QString error;
        {
            // The inner scope destroys the RecordFile before its output is read.
            RecordFile file;
            QVERIFY2(file.open(path, true, &error), qPrintable(error));
            QVERIFY(file.append(record(QStringLiteral("1-2.1"), Outcome::done)));
            QVERIFY(file.append(record(QStringLiteral("1-2.2"), Outcome::wrong_product,
                                       QStringLiteral("K7 (43), \"not\" V3S"))));
        }
        const QList<QByteArray> lines = read_file(path).split('\n');
        // Two records give three elements: the two lines and the empty rest behind the last
        // newline.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(2).isEmpty());
        const QJsonObject second = QJsonDocument::fromJson(lines.at(1)).object();
        QCOMPARE(second.value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
        QCOMPARE(second.value(QStringLiteral("exit_code")).toInt(), 5);
        QCOMPARE(second.value(QStringLiteral("duration_s")).toDouble(), 8.25);

        const QString csv
            = QString::fromUtf8(read_file(dir.filePath(QStringLiteral("records.csv"))));
        const QStringList rows = csv.split(QStringLiteral("\r\n"));
        // The header, two records and the empty rest after the last CRLF make four.
        QCOMPARE(rows.size(), 4);
        QVERIFY(rows.at(0).startsWith(QStringLiteral("start,end,station,port,")));
        QVERIFY(rows.at(2).contains(QStringLiteral(",\"bench, left\",1-2.2,")));
        // Quotes inside a quoted field are doubled, so "not" appears as ""not"" in the file.
        QVERIFY(rows.at(2).contains(QStringLiteral(",\"K7 (43), \"\"not\"\" V3S\",8.250")));
    }

    // A CSV file kept by another version has other columns: rows of this one under its header
    // would be read against the wrong names, so it is refused; one of this version is appended.
    void csvOfAnotherVersionIsRefused()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records"));
        const QString csv = RecordFile::csv_path_for(path);
        QVERIFY(write_file(csv, "start,end,station,port\r\n2026-01-01,2026-01-01,a,1-2.1\r\n"));
        QString error;
        {
            RecordFile file;
            QVERIFY(!file.open(path, true, &error));
            QVERIFY2(error.contains(QLatin1String("columns of another version")),
                     qPrintable(error));
        }
        QVERIFY(QFile::remove(csv));
        // The first run finds no CSV file and starts one, the second finds its own header and
        // appends. That makes one header and two records, three rows; a header repeated on
        // reopening would make four.
        for (int run = 0; run < 2; ++run) {
            RecordFile file;
            QVERIFY2(file.open(path, true, &error), qPrintable(error));
            QVERIFY(file.append(record(QStringLiteral("1-2.1"), Outcome::done)));
        }
        QCOMPARE(csv_rows(csv).size(), 3);
    }

    // The Windows build begins a new CSV file with a byte-order mark, and Excel saves one: a
    // header behind it is this version's all the same.
    void csvWithByteOrderMarkIsAppendedTo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records"));
        const QString csv = RecordFile::csv_path_for(path);
        QString error;
        {
            // Opening once without appending yields the current header, so the test needs no copy
            // of the column names.
            RecordFile file;
            QVERIFY2(file.open(path, true, &error), qPrintable(error));
        }
        const QByteArray header = read_file(csv);
        QVERIFY(QFile::remove(csv));
        const QByteArray bom("\xEF\xBB\xBF");
        // The mark is added only where the header lacks it, since a doubled one would be a
        // different header.
        QVERIFY(write_file(csv, header.startsWith(bom) ? header : bom + header));
        RecordFile file;
        QVERIFY2(file.open(path, true, &error), qPrintable(error));
        QVERIFY(file.append(record(QStringLiteral("1-2.1"), Outcome::done)));
        QCOMPARE(csv_rows(csv).size(), 2);
    }

    // A crash in the middle of a write leaves a line without its end; it is cut off before the
    // next record, which would otherwise continue it.
    void cutsATornLastLine()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records"));
        const QByteArray whole = "{\"port\":\"1-2.1\"}\n";
        QVERIFY(write_file(path, whole + "{\"port\":\"1-2"));
        QString error;
        RecordFile file;
        // Has to be registered before open(), which gives the warning; the test also fails if the
        // warning never comes.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("incomplete last record")));
        QVERIFY2(file.open(path, false, &error), qPrintable(error));
        QVERIFY(file.append(record(QStringLiteral("1-2.3"), Outcome::done)));
        const QList<QByteArray> lines = read_file(path).split('\n');
        // Three elements mean the torn line was removed. Had it merely been ended with a newline,
        // there would be four.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0) + '\n', whole);
        // The count would also be three if the record had continued the torn line, but that line
        // would not parse and the port would be empty.
        QCOMPARE(
            QJsonDocument::fromJson(lines.at(1)).object().value(QStringLiteral("port")).toString(),
            QStringLiteral("1-2.3"));
    }

    // A record that does not reach the disk whole is reported, with the reason, and taken
    // out of both files again, so that the file holds only whole lines and the next record
    // is whole too.
    void failedAppendIsReported_data()
    {
        QTest::addColumn<Fault>("kind");
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("reason");
        QTest::newRow("disk full") << Fault::full << 1 << "No space left on device";
        QTest::newRow("short write, then full")
            << Fault::short_then_full << 1 << "No space left on device";
        // The JSON line takes the first write and the CSV row the second, so starting at 2 spares
        // the JSON line. The reason looked for is the CSV file name, which shows which file
        // failed.
        QTest::newRow("CSV full after the JSON line") << Fault::full << 2 << "records.csv";
        QTest::newRow("CSV cut short") << Fault::short_then_full << 2 << "records.csv";
        QTest::newRow("flush fails") << Fault::flush_fails << 1 << "Input/output error";
    }

    void failedAppendIsReported()
    {
        QFETCH(Fault, kind);
        QFETCH(int, from);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records.jsonl"));
        QString error;
        RecordFile file;
        QVERIFY2(file.open(path, true, &error), qPrintable(error));
        // What leaves for elsewhere (the record database) is what the file holds, and only that.
        QList<QJsonObject> handed;
        // Collects what the callback is given, for comparison with the file's content at the end.
        file.on_appended([&handed](const QJsonObject &whole) { handed << whole; });
        QVERIFY(file.append(record(QStringLiteral("1-2.1"), Outcome::done)));

        fault = kind;
        fault_from = from;
        // The first record went through the real calls. Zeroing here makes fault_from count from
        // the failing append, whatever earlier rows left behind.
        write_calls = fsync_calls = 0;
        RecordFile::system_calls = { faulty_write, faulty_fsync };
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("1-2.2")));
        const bool appended = file.append(record(QStringLiteral("1-2.2"), Outcome::done));
        RecordFile::system_calls = { ::write, ::fsync };
        QVERIFY(!appended);
        QVERIFY2(file.lastError().contains(reason), qPrintable(file.lastError()));

        QVERIFY(file.append(record(QStringLiteral("1-2.3"), Outcome::done)));
        // A successful append clears the error of the one before it.
        QVERIFY(file.lastError().isEmpty());
        QStringList torn;
        const QList<QJsonObject> records = RecordFile::read_records(path, &torn);
        // No torn line may be reported, so the remains of the failed record were taken out and not
        // just ended with a newline.
        QCOMPARE(torn, QStringList());
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(1).value(QStringLiteral("port")).toString(), QStringLiteral("1-2.3"));
        // The failed record must not have been handed over, even in the rows where its JSON line
        // was written before the CSV row failed.
        QCOMPARE(handed, records);
        const QList<QByteArray> rows = csv_rows(file.csvPath());
        QCOMPARE(rows.size(), 3);
        QVERIFY(rows.at(2).contains(",1-2.3,"));
    }

    // /dev/full fails every write with ENOSPC, as a full file system does.
    void fullDeviceIsReported()
    {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full");
        RecordFile file;
        QString error;
        // Opening the device succeeds; only the write in append() fails.
        QVERIFY2(file.open(QStringLiteral("/dev/full"), false, &error), qPrintable(error));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("No space left")));
        QVERIFY(!file.append(record(QStringLiteral("1-2.1"), Outcome::done)));
        QVERIFY2(file.lastError().contains(QStringLiteral("/dev/full: No space left on device")),
                 qPrintable(file.lastError()));
    }

    // A small file system filled up for real: every record reported as appended is there
    // whole, every other one is reported, and once there is room again appending goes on.
    // Needs root to mount it.
    void fullFileSystem()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        QTemporaryDir dir;
        const QString mount_point = dir.filePath(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(mount_point));
        if (QProcess::execute(QStringLiteral("mount"),
                              { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                QStringLiteral("size=32k"), QStringLiteral("tmpfs"), mount_point })
            != 0)
            QSKIP("cannot mount a tmpfs here");
        // Declared after dir but before the files. Locals are destroyed in reverse order, so the
        // files are closed before the unmount, and the directory is removed after it. It also runs
        // when a check returns early.
        const auto unmount
            = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), { mount_point }); });

        const QString path = mount_point + QStringLiteral("/records.jsonl");
        RecordFile file;
        QString error;
        QVERIFY2(file.open(path, true, &error), qPrintable(error));
        QVERIFY(file.append(record(QStringLiteral("1-1"), Outcome::done)));
        // Whatever room is left goes to a filler file, but the pages the records already use.
        QFile filler(mount_point + QStringLiteral("/filler"));
        // Unbuffered, so that a write which finds no room shows in its own return value.
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(512, 'x');
        while (filler.write(block) == block.size()) { }
        int appended = 1;
        QString reason;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("No space left")));
        // Records still fit into the pages the files already occupy, so several may succeed before
        // one fails. The limit of 100 ends the loop if none does, and the empty reason then fails
        // the check below. Ports run on from 1-2, as 1-1 is taken.
        for (int i = 0; i < 100 && reason.isEmpty(); ++i) {
            if (file.append(record(QStringLiteral("1-%1").arg(i + 2), Outcome::done)))
                ++appended;
            else
                reason = file.lastError();
        }
        QVERIFY2(reason.contains(QStringLiteral("No space left on device")), qPrintable(reason));

        // The blocks of a removed file stay in use while it is open, so it is closed first.
        filler.close();
        QVERIFY(filler.remove());
        QVERIFY(file.append(record(QStringLiteral("2-1"), Outcome::done)));
        ++appended;
        QStringList torn;
        const QList<QJsonObject> records = RecordFile::read_records(path, &torn);
        QCOMPARE(torn, QStringList());
        QCOMPARE(records.size(), appended);
        QCOMPARE(records.constLast().value(QStringLiteral("port")).toString(),
                 QStringLiteral("2-1"));
        // One more than the records, for the header.
        QCOMPARE(csv_rows(file.csvPath()).size(), appended + 1);
    }

    // A line torn while the file is open (by a process that crashed writing to it, or a torn
    // write that could not be taken back) ends before the next record, which would otherwise
    // continue it; the reader names it and keeps the rest.
    void tornLineIsNeverGlued()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records.jsonl"));
        RecordFile file;
        QString error;
        QVERIFY2(file.open(path, true, &error), qPrintable(error));
        QVERIFY(file.append(record(QStringLiteral("1-2.1"), Outcome::done)));
        // Both files are damaged behind the back of the open RecordFile. Each QFile is flushed and
        // closed at the end of its pass, so the fragment is in place before the next append.
        for (const QString &torn_path : { path, file.csvPath() }) {
            QFile other(torn_path);
            QVERIFY(other.open(QIODevice::Append));
            QVERIFY(other.write("{\"port\":\"1-2") > 0);
        }
        QVERIFY(file.append(record(QStringLiteral("1-2.3"), Outcome::done)));

        QStringList torn;
        const QList<QJsonObject> records = RecordFile::read_records(path, &torn);
        QCOMPARE(torn, QStringList { QStringLiteral("line 2: {\"port\":\"1-2") });
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(1).value(QStringLiteral("port")).toString(), QStringLiteral("1-2.3"));
        const QList<QByteArray> rows = csv_rows(file.csvPath());
        // Header, first record, fragment and new record make four; a glued row would leave three.
        QCOMPARE(rows.size(), 4);
        QVERIFY(rows.at(3).startsWith("2024-05-06T07:08:09.010Z,"));
    }

    void readerSkipsTornLines_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QStringList>("torn");
        QTest::newRow("whole") << QByteArray("{\"port\":\"a\"}\n{\"port\":\"b\"}\n")
                               << QStringList { "a", "b" } << QStringList();
        QTest::newRow("torn in the middle and at the end, blank line passed over")
            << QByteArray("{\"port\":\"a\"}\n{\"port\":\"b\n\n{\"port\":\"c\"}\n{\"po")
            << QStringList { "a", "c" } << QStringList { "line 2: {\"port\":\"b", "line 5: {\"po" };
        // Valid JSON that is no object counts as torn too, and the invalid byte 0xff is shown as
        // U+FFFD. The last line lacks its newline but parses, so it is kept as a record.
        QTest::newRow("two records glued, not an object, binary")
            << QByteArray("{\"port\":\"a\"}{\"port\":\"b\"}\n[1]\n\x01\xff\n{\"port\":\"c\"}")
            << QStringList { "c" }
            << QStringList { "line 1: {\"port\":\"a\"}{\"port\":\"b\"}", "line 2: [1]",
                             QStringLiteral("line 3: \x01\ufffd") };
        QTest::newRow("empty file") << QByteArray() << QStringList() << QStringList();
    }

    void readerSkipsTornLines()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, ports);
        QFETCH(QStringList, torn);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records.jsonl"));
        QVERIFY(write_file(path, content));
        QStringList found_torn;
        QString error;
        QStringList found_ports;
        for (const QJsonObject &object : RecordFile::read_records(path, &found_torn, &error))
            found_ports << object.value(QStringLiteral("port")).toString();
        // Torn lines are listed in found_torn only; they do not set the error.
        QCOMPARE(error, QString());
        QCOMPARE(found_ports, ports);
        QCOMPARE(found_torn, torn);
    }

    // The returned list is empty here just as for an empty file, so the error text is what tells
    // the two apart.
    void readerReportsAMissingFile()
    {
        QStringList torn;
        QString error;
        QVERIFY(
            RecordFile::read_records(QStringLiteral("/nonexistent/records.jsonl"), &torn, &error)
                .isEmpty());
        QVERIFY(error.contains(QStringLiteral("/nonexistent/records.jsonl")));
    }

    void csvPathBesideTheRecords_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("csv");
        QTest::newRow("suffix replaced") << "/r/units.jsonl"
                                         << "/r/units.csv";
        QTest::newRow("no suffix") << "/r/units"
                                   << "/r/units.csv";
        // Replacing the suffix here would give the path of the records themselves, and both
        // formats would end up in one file.
        QTest::newRow("already .csv") << "/r/units.csv"
                                      << "/r/units.csv.csv";
    }

    void csvPathBesideTheRecords()
    {
        QFETCH(QString, path);
        QFETCH(QString, csv);
        QCOMPARE(RecordFile::csv_path_for(path), csv);
    }

    // The parent directory does not exist and open() does not create it; it fails and names the
    // path.
    void unwritableFile()
    {
        QTemporaryDir dir;
        RecordFile file;
        QString error;
        QVERIFY(!file.open(dir.filePath(QStringLiteral("missing/records.jsonl")), false, &error));
        QVERIFY(error.contains(QStringLiteral("missing/records.jsonl")));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_RecordFile)
#include "tst_recordfile.moc"
