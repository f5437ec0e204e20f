#include "headless/recordfile.h"
#include "support/files.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

UnitRecord record(const QString &port, Outcome outcome, const QString &reason = QString())
{
    UnitRecord unit;
    unit.start
        = QDateTime::fromString(QStringLiteral("2024-05-06T07:08:09.010Z"), Qt::ISODateWithMs);
    unit.end = unit.start.addMSecs(8250);
    unit.station = QStringLiteral("bench, left");
    unit.port_path = port;
    unit.serial = QStringLiteral("3276375E3231");
    unit.otp_product_type = 132;
    unit.outcome = outcome;
    unit.reason = reason;
    return unit;
}

} // namespace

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
            RecordFile file;
            QVERIFY2(file.open(path, true, &error), qPrintable(error));
            QVERIFY(file.append(record(QStringLiteral("1-2.1"), Outcome::done)));
            QVERIFY(file.append(record(QStringLiteral("1-2.2"), Outcome::wrong_product,
                                       QStringLiteral("K7 (43), \"not\" V3S"))));
        }
        const QList<QByteArray> lines = read_file(path).split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(2).isEmpty());
        const QJsonObject second = QJsonDocument::fromJson(lines.at(1)).object();
        QCOMPARE(second.value(QStringLiteral("result")).toString(), QStringLiteral("FAIL"));
        QCOMPARE(second.value(QStringLiteral("exit_code")).toInt(), 5);
        QCOMPARE(second.value(QStringLiteral("duration_s")).toDouble(), 8.25);

        const QString csv
            = QString::fromUtf8(read_file(dir.filePath(QStringLiteral("records.csv"))));
        const QStringList rows = csv.split(QStringLiteral("\r\n"));
        QCOMPARE(rows.size(), 4);
        QVERIFY(rows.at(0).startsWith(QStringLiteral("start,end,station,port,")));
        QVERIFY(rows.at(2).contains(QStringLiteral(",\"bench, left\",1-2.2,")));
        QVERIFY(rows.at(2).contains(QStringLiteral(",\"K7 (43), \"\"not\"\" V3S\",8.250")));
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
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("incomplete last record")));
        QVERIFY2(file.open(path, false, &error), qPrintable(error));
        QVERIFY(file.append(record(QStringLiteral("1-2.3"), Outcome::done)));
        const QList<QByteArray> lines = read_file(path).split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0) + '\n', whole);
        QCOMPARE(
            QJsonDocument::fromJson(lines.at(1)).object().value(QStringLiteral("port")).toString(),
            QStringLiteral("1-2.3"));
    }

    void csvPathBesideTheRecords_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("csv");
        QTest::newRow("suffix replaced") << "/r/units.jsonl"
                                         << "/r/units.csv";
        QTest::newRow("no suffix") << "/r/units"
                                   << "/r/units.csv";
        QTest::newRow("already .csv") << "/r/units.csv"
                                      << "/r/units.csv.csv";
    }

    void csvPathBesideTheRecords()
    {
        QFETCH(QString, path);
        QFETCH(QString, csv);
        QCOMPARE(RecordFile::csv_path_for(path), csv);
    }

    void unwritableFile()
    {
        QTemporaryDir dir;
        RecordFile file;
        QString error;
        QVERIFY(!file.open(dir.filePath(QStringLiteral("missing/records.jsonl")), false, &error));
        QVERIFY(error.contains(QStringLiteral("missing/records.jsonl")));
    }
};

QTEST_GUILESS_MAIN(tst_RecordFile)
#include "tst_recordfile.moc"
