// velkora-flash --station: units served in parallel at their own ports (equal serial numbers
// included), one record each on disk, once per plug-in, a limit on parallel units, and a stop
// that lets a write finish.

#include "device/workarea.h"
#include "flashrun.h"
#include "info/fwinfo.h"
#include "window/resources.h"

#include <QCryptographicHash>
#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

const QString a = QStringLiteral("3276375E3231");
const QString b = QStringLiteral("336032683536");
const QString c = QStringLiteral("2061376B5453");

QDateTime time_of(const QJsonObject &record, const char *key)
{
    return QDateTime::fromString(record.value(QLatin1String(key)).toString(), Qt::ISODateWithMs);
}

} // namespace

class tst_Station : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fourUnitsInParallel();
    void slotsLimitParallelUnits();
    void stopWaitsForTheWrite();
    void killDuringTheWriteIsToldAtTheNextStart();
    void hungFirstListing();
    void recordsThatCannotBeWritten();
    void replugIsANewPlugIn();
    void swappedDuringTheRestart();
    void summaryEqualsTheRecords();
    void restartDoesNotServeTwice();
    void steeredThroughStandardInput();

private:
    // The records on disk and the units' lines after them.
    bool waitForRecords(FlashRun &run, int count, int timeout_ms = 60000)
    {
        return run.waitFor(
            [&] {
                const QStringList lines = run.outputLines();
                const int outcomes
                    = int(std::count_if(lines.begin(), lines.end(), [](const QString &line) {
                          return line.startsWith(QLatin1String("PASS "))
                              || line.startsWith(QLatin1String("FAIL "));
                      }));
                return run.records(m_recordName).size() >= count && outcomes >= count;
            },
            timeout_ms);
    }

    const QString m_recordName = QStringLiteral("records.jsonl");
    QByteArray m_image;
    QString m_oldRevision;
    QString m_newRevision;
};

void tst_Station::initTestCase()
{
    init_resources();
    QVERIFY2(QFile::exists(FlashRun::flashPath()), qPrintable(FlashRun::flashPath()));
    QVERIFY(extract_payload({ firmware_bin }, true));
    m_image = read_file(work_path(firmware_bin));
    QVERIFY(!m_image.isEmpty());
    m_newRevision = desired_fw_info().revision;
    m_oldRevision = read_fw_info(FlashRun::simulatorImage(QStringLiteral("fw_older"))).revision;
}

// Four units at once: two good ones with the same serial number, another product, and one whose
// write fails half-way. Each gets its own correct record and line; a unit is served again only
// after it was unplugged.
void tst_Station::fourUnitsInParallel()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a, b, c, a }));
    QCOMPARE(run.device(2, QStringLiteral("write-otp @otp_43")), 0);
    const QString half = QString::number(m_image.size() / 2048 / 2);
    QCOMPARE(run.device(3, QStringLiteral("fault flash-write error ") + half), 0);
    // Two slots carry labels; the others keep their port paths.
    const QString slot_file = run.filePath(QStringLiteral("slots.txt"));
    QVERIFY(write_file(slot_file, "# rig 7\n1-2.1 slot A\n1-2.3 slot C\n"));
    const QMap<QString, QString> labels = {
        { "1-2.1", "slot A" }, { "1-2.2", "1-2.2" }, { "1-2.3", "slot C" }, { "1-2.4", "1-2.4" }
    };
    QVERIFY(run.start({ "--station", "--record", run.filePath(m_recordName), "--csv",
                        "--station-name", "rig 7", "--slot-names", slot_file, "-v" }));
    VERIFY_RUN(waitForRecords(run, 4), run, QString());

    QMap<QString, QJsonObject> by_port;
    for (const QJsonObject &record : run.records(m_recordName))
        by_port.insert(record.value(QStringLiteral("port")).toString(), record);
    QCOMPARE(by_port.keys(), QStringList({ "1-2.1", "1-2.2", "1-2.3", "1-2.4" }));
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(m_image, QCryptographicHash::Sha256).toHex());
    struct Expected {
        QString serial;
        QString outcome;
        int product;
        QString after;
    };
    const QMap<QString, Expected> expected = {
        { "1-2.1", { a, "done", 132, m_newRevision } },
        { "1-2.2", { b, "wrong_product", 43, QString() } },
        // A failed write is told as it happened: nothing is read back after it.
        { "1-2.3", { c, "write_failed", 132, QString() } },
        { "1-2.4", { a, "done", 132, m_newRevision } },
    };
    QDateTime last_start;
    QDateTime first_pass_end;
    for (auto port = expected.begin(); port != expected.end(); ++port) {
        const QJsonObject record = by_port.value(port.key());
        const auto field
            = [&](const char *key) { return record.value(QLatin1String(key)).toString(); };
        QCOMPARE(field("serial"), port->serial);
        QCOMPARE(field("outcome"), port->outcome);
        QCOMPARE(field("result"), port->outcome == QLatin1String("done") ? "PASS" : "FAIL");
        QCOMPARE(record.value(QStringLiteral("otp_product_type")).toInt(), port->product);
        QCOMPARE(field("revision_before"), port->product == 132 ? m_oldRevision : QString());
        QCOMPARE(field("revision_after"), port->after);
        QCOMPARE(field("station"), QStringLiteral("rig 7"));
        QCOMPARE(field("slot"), labels.value(port.key()));
        QCOMPARE(field("image_sha256"), sha256);
        QCOMPARE(field("reason").isEmpty(), port->outcome == QLatin1String("done"));
        QVERIFY(time_of(record, "start") < time_of(record, "end"));
        QVERIFY(record.value(QStringLiteral("duration_s")).toDouble() > 0);
        last_start = qMax(last_start, time_of(record, "start"));
        if (port->outcome == QLatin1String("done"))
            first_pass_end = first_pass_end.isValid() ? qMin(first_pass_end, time_of(record, "end"))
                                                      : time_of(record, "end");
        VERIFY_RUN(run.outputText().contains(
                       QStringLiteral("%1 %2 serial %3: ")
                           .arg(field("result"), labels.value(port.key()), port->serial)),
                   run, port.key());
    }
    // Served side by side: every unit had started before the first upgrade was done.
    QVERIFY(last_start < first_pass_end);
    QVERIFY(run.flashHolds(1, m_image));
    QVERIFY(run.flashHolds(4, m_image));
    QVERIFY(run.flashHolds(2, read_file(FlashRun::simulatorImage(QStringLiteral("fw_older")))));
    QVERIFY(!run.flashHolds(3, m_image));
    // Each write named the port and the serial number judged there.
    const QStringList writes = run.toolStarts(QStringLiteral("0x08000000:leave"));
    QCOMPARE(writes.size(), 3);
    // Every line of the log has its time, and a command aimed at a port names it first: the
    // lines of the units served at once are told apart.
    const QRegularExpression timed(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT[\\d:.]{12}Z "));
    const QRegularExpression aimed(QStringLiteral("^Start .*\"-p\", \"([\\d.-]+)\""));
    int aimed_lines = 0;
    for (const QString &line : run.errorLines()) {
        if (line.isEmpty())
            continue;
        VERIFY_RUN(timed.match(line).hasMatch(), run, line);
        const QRegularExpressionMatch command = aimed.match(
            QString(line).remove(QRegularExpression(QStringLiteral("^\\S+ (\\d+-[\\d.]+: )?"))));
        if (!command.hasMatch())
            continue;
        ++aimed_lines;
        VERIFY_RUN(line.mid(timed.match(line).capturedLength())
                       .startsWith(command.captured(1) + QStringLiteral(": ")),
                   run, line);
    }
    QVERIFY(aimed_lines >= 4);
    for (const QString port : { "1-2.1", "1-2.3", "1-2.4" })
        QCOMPARE(writes
                     .filter(QStringLiteral("\"-p\", \"%1\", \"-S\", \"%2\"")
                                 .arg(port, expected.value(port).serial))
                     .size(),
                 1);
    const QStringList csv
        = QString::fromUtf8(read_file(run.filePath(QStringLiteral("records.csv"))))
              .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(csv.size(), 1 + 4);
    QVERIFY(csv.constFirst().startsWith(QStringLiteral("start,end,station,port,serial,")));

    // Left alone while still plugged in; plugged in again, served again.
    QTest::qWait(1500);
    QCOMPARE(run.records(m_recordName).size(), 4);
    QCOMPARE(run.device(1, QStringLiteral("detach")), 0);
    QTest::qWait(1000);
    QCOMPARE(run.device(1, QStringLiteral("attach")), 0);
    VERIFY_RUN(waitForRecords(run, 5), run, QString());
    const QJsonObject again = run.records(m_recordName).constLast();
    QCOMPARE(again.value(QStringLiteral("port")).toString(), QStringLiteral("1-2.1"));
    QCOMPARE(again.value(QStringLiteral("outcome")).toString(), QStringLiteral("already_current"));

    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QCOMPARE(run.records(m_recordName).size(), 5);
    // The unit found already current is no pass of the yield: 2 done of 2 done and 2 failed.
    VERIFY_RUN(run.outputLines().constLast().startsWith(QStringLiteral(
                   "station rig 7 stopped: 2 passed, 1 already current, 2 failed (")),
               run, run.outputLines().constLast());
    // Units by serial number and product: the two of equal serial count as one unit.
    QVERIFY2(run.outputLines().constLast().endsWith(QStringLiteral(
                 "; yield 50.0 %; 3 units, 5 attempts: first pass 33.3%, final 33.3%")),
             qPrintable(run.outputLines().constLast()));
}

// With one slot the second unit waits until the first is done.
void tst_Station::slotsLimitParallelUnits()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a, b }));
    QVERIFY(run.start({ "--station", "--slots", "1", "--record", run.filePath(m_recordName) }));
    VERIFY_RUN(waitForRecords(run, 2), run, QString());
    const QList<QJsonObject> records = run.records(m_recordName);
    QVERIFY(time_of(records.at(0), "end") <= time_of(records.at(1), "start"));
    for (const QJsonObject &record : records)
        QCOMPARE(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    run.sendSignal(SIGINT);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
}

// A stop while a unit is being written: the write finishes, its record says interrupted, and so
// does the exit status.
void tst_Station::stopWaitsForTheWrite()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a }));
    const QString problem
        = run.stopDuringWrite({ "--station", "--json", "--record", run.filePath(m_recordName) },
                              QStringLiteral("\"step\":\"write\""), SIGINT);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(run.flashHolds(1, m_image));
    const QList<QJsonObject> records = run.records(m_recordName);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.constFirst().value(QStringLiteral("outcome")).toString(),
             QStringLiteral("interrupted"));
}

// Killed during a write, the station leaves dfu-util to finish it and no record of the unit; the
// next start finds the abandoned work area, says which unit's write was interrupted and records
// it so, with its serial number, port and the time the write began.
void tst_Station::killDuringTheWriteIsToldAtTheNextStart()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a }));
    QCOMPARE(run.device(1, QStringLiteral("timing realistic")), 0);
    const QStringList station = { "--station", "--json", "--record", run.filePath(m_recordName) };
    QVERIFY(run.start(station));
    VERIFY_RUN(run.waitFor([&] { return run.outputText().contains("\"step\":\"write\""); }, 60000),
               run, QString());
    // The unit is listed and its OTP read again before the write: the kill waits for the write's
    // own run of the tool.
    VERIFY_RUN(run.waitForToolProcess(5000, QStringLiteral("-D")), run, QString());
    const QDateTime killed = QDateTime::currentDateTimeUtc();
    run.sendSignal(SIGKILL);
    VERIFY_RUN(run.waitForEnd(10000), run, QString());
    QCOMPARE(run.workAreas().size(), 1);
    QVERIFY(run.records(m_recordName).isEmpty());
    // The orphaned write runs to its end.
    QTRY_VERIFY_WITH_TIMEOUT(run.flashHolds(1, m_image), 60000);

    QCOMPARE(run.device(1, QStringLiteral("timing off")), 0);
    QVERIFY(run.start(station));
    VERIFY_RUN(run.waitFor([&] { return !run.records(m_recordName).isEmpty(); }, 60000), run,
               QString());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QJsonObject first = run.records(m_recordName).constFirst();
    QCOMPARE(first.value(QStringLiteral("outcome")).toString(), QStringLiteral("interrupted"));
    QCOMPARE(first.value(QStringLiteral("serial")).toString(), a);
    QCOMPARE(first.value(QStringLiteral("port")).toString(), QStringLiteral("1-2.1"));
    const QDateTime began = time_of(first, "start");
    QVERIFY2(began.isValid() && began <= killed && began.secsTo(killed) < 60,
             qPrintable(first.value(QStringLiteral("start")).toString()));
    const QString told = run.errorText();
    VERIFY_RUN(told.contains(QStringLiteral("velkora-flash: the write of the unit with serial "
                                            "\"%1\" at port 1-2.1")
                                 .arg(a))
                   && told.contains(QStringLiteral("was interrupted")),
               run, told);
    // The earlier run's work area went with the report.
    QCOMPARE(run.workAreas(), QStringList());
}

// A first listing that never ends holds neither the start line back nor the stop; two
// termination signals give one summary.
void tst_Station::hungFirstListing()
{
    FlashRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("hang")), 0);
    QVERIFY(run.start({ "-s", "--station", "--record", run.filePath(m_recordName) }));
    VERIFY_RUN(run.waitFor([&] { return run.outputText().contains(" serving up to "); }, 10000),
               run, QString());
    VERIFY_RUN(run.waitForToolProcess(5000), run, QString());
    run.sendSignal(SIGTERM);
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(10000), run, QString());
    const QStringList lines = run.outputLines();
    QCOMPARE(lines.filter(QStringLiteral(" serving up to ")).size(), 1);
    QCOMPARE(lines.filter(QStringLiteral(" stopped: ")).size(), 1);
}

// A record that cannot be written (a full disk) fails its unit loudly, and no further unit is
// served while records cannot be written.
void tst_Station::recordsThatCannotBeWritten()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a, b }));
    // While the marker exists, every record write fails as on a full disk.
    const QString full = run.filePath(QStringLiteral("disk-full"));
    QVERIFY(write_file(full, QByteArray()));
    run.setEnv(QStringLiteral("VELKORA_TEST_DISK_FULL_WHILE"), full);
    QVERIFY(run.start(
        { "--station", "--json", "--slots", "1", "--record", run.filePath(m_recordName) }));
    const auto results = [&run] {
        QList<QJsonObject> found;
        for (const QJsonObject &line : run.jsonLines()) {
            if (line.value(QStringLiteral("step")).toString() == QLatin1String("result"))
                found << line;
        }
        return found;
    };
    VERIFY_RUN(run.waitFor([&] { return !results().isEmpty(); }, 60000), run, QString());
    // Time for a second unit to be taken, were it taken.
    QThread::msleep(2000);
    QCOMPARE(results().size(), 1);
    const QJsonObject told = results().constFirst();
    // The unit passed: its line says so, and that its record waits.
    QCOMPARE(told.value(QStringLiteral("result")).toString(), QStringLiteral("PASS"));
    QCOMPARE(told.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    QVERIFY(told.value(QStringLiteral("record_waiting")).toBool());
    VERIFY_RUN(run.errorText().contains(QStringLiteral("Could not write the record to")), run,
               run.errorText());
    QVERIFY(run.records(m_recordName).isEmpty());

    // Space again: the waiting record is written as told, then the next unit is served.
    QVERIFY(QFile::remove(full));
    VERIFY_RUN(
        run.waitFor([&] { return run.records(m_recordName).size() >= 2 && results().size() >= 2; },
                    60000),
        run, QString());
    run.sendSignal(SIGINT);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    const QList<QJsonObject> recorded = run.records(m_recordName);
    QCOMPARE(recorded.constFirst().value(QStringLiteral("record_id")),
             told.value(QStringLiteral("record_id")));
    QCOMPARE(recorded.constFirst().value(QStringLiteral("outcome")).toString(),
             QStringLiteral("done"));
    const QJsonObject summary = run.jsonLines().constLast();
    QCOMPARE(summary.value(QStringLiteral("passed")).toInt(), 2);
    QCOMPARE(summary.value(QStringLiteral("records_waiting")).toInt(-1), 0);
}

// A unit lost in the middle of its write fails at once; plugged in again, however quickly, it is
// a new plug-in and served anew.
void tst_Station::replugIsANewPlugIn()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a }));
    QCOMPARE(run.device(1, QStringLiteral("fault flash-write vanish 40")), 0);
    QVERIFY(run.start({ "--station", "--record", run.filePath(m_recordName) }));
    VERIFY_RUN(waitForRecords(run, 1), run, QString());
    QCOMPARE(run.records(m_recordName).constFirst().value(QStringLiteral("outcome")).toString(),
             QStringLiteral("write_failed"));
    QCOMPARE(run.device(1, QStringLiteral("attach")), 0);
    VERIFY_RUN(waitForRecords(run, 2), run, QString());
    QCOMPARE(run.records(m_recordName).constLast().value(QStringLiteral("outcome")).toString(),
             QStringLiteral("done"));
    // Plugged out and in between two listings: served once more.
    QCOMPARE(run.device(1, QStringLiteral("detach")), 0);
    QCOMPARE(run.device(1, QStringLiteral("attach")), 0);
    VERIFY_RUN(waitForRecords(run, 3), run, QString());
    QCOMPARE(run.records(m_recordName).constLast().value(QStringLiteral("outcome")).toString(),
             QStringLiteral("already_current"));
    run.sendSignal(SIGINT);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
}

// Another unit with the same serial number comes back at the port during the restart: the
// written unit's record says it did not come back, nothing of the other unit goes into it, and
// the other unit gets a record of its own.
void tst_Station::swappedDuringTheRestart()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a }));
    QCOMPARE(run.device(1, QStringLiteral("leave-time -1")), 0);
    QVERIFY(run.start({ "--station", "--record", run.filePath(m_recordName) }));
    // Written, it has left its bootloader.
    VERIFY_RUN(run.waitFor([&] { return run.device(1, QStringLiteral("present")) != 0; }, 60000),
               run, QString());
    QCOMPARE(run.device(1, QStringLiteral("write-otp @otp_43")), 0);
    QCOMPARE(run.device(1, QStringLiteral("address 30")), 0);
    QCOMPARE(run.device(1, QStringLiteral("attach")), 0);
    VERIFY_RUN(waitForRecords(run, 2), run, QString());
    const QList<QJsonObject> records = run.records(m_recordName);
    const auto field = [&](int i, const char *key) {
        return records.at(i).value(QLatin1String(key)).toString();
    };
    QCOMPARE(field(0, "outcome"), QStringLiteral("not_back"));
    QVERIFY2(field(0, "reason").contains(QLatin1String("another unit came back at the port")),
             qPrintable(field(0, "reason")));
    QVERIFY(!field(0, "reason").contains(QLatin1String("nothing written")));
    QCOMPARE(records.at(0).value(QStringLiteral("otp_product_type")).toInt(), 132);
    QCOMPARE(field(1, "outcome"), QStringLiteral("wrong_product"));
    QCOMPARE(records.at(1).value(QStringLiteral("otp_product_type")).toInt(), 43);
    QCOMPARE(field(1, "serial"), a);
    run.sendSignal(SIGINT);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    QCOMPARE(run.records(m_recordName).size(), 2);
}

// Units cut short by a stop, failures and passes: the closing summary counts every unit by
// outcome, and its counts equal the record file's lines.
void tst_Station::summaryEqualsTheRecords()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a, b, c }));
    QCOMPARE(run.device(2, QStringLiteral("write-otp @otp_43")), 0);
    QCOMPARE(run.device(3, QStringLiteral("access busy")), 0);
    QVERIFY(run.start({ "--station", "--json", "--record", run.filePath(m_recordName) }));
    VERIFY_RUN(run.waitFor([&] { return run.records(m_recordName).size() >= 3; }, 60000), run,
               QString());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    QMap<QString, int> recorded;
    for (const QJsonObject &record : run.records(m_recordName))
        ++recorded[record.value(QStringLiteral("outcome")).toString()];
    QCOMPARE(recorded,
             (QMap<QString, int> { { "done", 1 }, { "wrong_product", 1 }, { "busy", 1 } }));
    const QJsonObject summary = run.jsonLines().constLast();
    QCOMPARE(summary.value(QStringLiteral("state")).toString(), QStringLiteral("stopped"));
    QMap<QString, int> counted;
    const QJsonObject outcomes = summary.value(QStringLiteral("outcomes")).toObject();
    for (auto it = outcomes.begin(); it != outcomes.end(); ++it)
        counted[it.key()] = it.value().toInt();
    QCOMPARE(counted, recorded);
    QCOMPARE(summary.value(QStringLiteral("passed")).toInt(), 1);
    QCOMPARE(summary.value(QStringLiteral("already_current")).toInt(-1), 0);
    QCOMPARE(summary.value(QStringLiteral("failed")).toInt(), 2);
    QCOMPARE(qRound(summary.value(QStringLiteral("yield_percent")).toDouble() * 10), 333);
}

// A station started again over its record file leaves alone a unit it served there with the same
// image, still plugged in; once plugged in again, the unit is served anew.
void tst_Station::restartDoesNotServeTwice()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a, b }));
    const QStringList station = { "--station", "--record", run.filePath(m_recordName) };
    QVERIFY(run.start(station));
    VERIFY_RUN(waitForRecords(run, 2), run, QString());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    // Unit b is re-plugged while no station runs: a new bus address, a new plug-in.
    QCOMPARE(run.device(2, QStringLiteral("detach")), 0);
    QCOMPARE(run.device(2, QStringLiteral("attach")), 0);

    QVERIFY(run.start(station));
    const auto recorded = [&](int count) {
        return run.waitFor([&] { return run.records(m_recordName).size() >= count; }, 60000);
    };
    VERIFY_RUN(recorded(3), run, QString());
    VERIFY_RUN(run.waitFor(
                   [&] {
                       return run.outputText().contains(
                           QStringLiteral("1-2.1 serial %1: served before the restart (PASS done)")
                               .arg(a));
                   },
                   10000),
               run, run.outputText());
    // Time for unit a to be served again, were it served.
    QThread::msleep(2000);
    const QList<QJsonObject> records = run.records(m_recordName);
    QCOMPARE(records.size(), 3);
    QCOMPARE(records.at(2).value(QStringLiteral("port")).toString(), QStringLiteral("1-2.2"));
    QCOMPARE(records.at(2).value(QStringLiteral("outcome")).toString(),
             QStringLiteral("already_current"));
    QCOMPARE(run.device(1, QStringLiteral("detach")), 0);
    QCOMPARE(run.device(1, QStringLiteral("attach")), 0);
    VERIFY_RUN(recorded(4), run, QString());
    QCOMPARE(run.records(m_recordName).at(3).value(QStringLiteral("port")).toString(),
             QStringLiteral("1-2.1"));
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
}

// A test rig steers the slots on standard input: a failed unit is retried where it is, without
// re-plugging, as a new attempt of the same unit; a slot out of service serves nothing until it
// is resumed; commands that cannot be carried out are refused with why.
void tst_Station::steeredThroughStandardInput()
{
    FlashRun run;
    QVERIFY(run.prepareDevices({ a, b }));
    QCOMPARE(run.device(1, QStringLiteral("fault flash-write error 3")), 0);
    QCOMPARE(run.device(2, QStringLiteral("detach")), 0);
    const QString slot_file = run.filePath(QStringLiteral("slots.txt"));
    QVERIFY(write_file(slot_file, "1-2.1 left A\n"));
    QVERIFY(run.start({ "--station", "--json", "--slot-names", slot_file, "--record",
                        run.filePath(m_recordName), "--csv" }));
    // With --json the units' lines are JSON objects.
    const auto records_told = [&](int count) {
        return run.waitFor(
            [&] {
                const QList<QJsonObject> lines = run.jsonLines();
                return run.records(m_recordName).size() >= count
                    && std::count_if(lines.begin(), lines.end(),
                                     [](const QJsonObject &line) {
                                         return line.value("step") == QLatin1String("result");
                                     })
                    >= count;
            },
            60000);
    };
    VERIFY_RUN(records_told(1), run, QString());
    const QJsonObject failed = run.records(m_recordName).constFirst();
    QCOMPARE(failed.value("outcome").toString(), QStringLiteral("write_failed"));
    // The tool's own words name it as the operator knows it, not by the work area's file.
    const QString reason = failed.value("reason").toString();
    QVERIFY2(reason.contains(QStringLiteral("dfu-util: ")) && !reason.contains(".exe"),
             qPrintable(reason));
    const auto commands = [&run] {
        QList<QJsonObject> found;
        for (const QJsonObject &line : run.jsonLines()) {
            if (line.value(QStringLiteral("step")) == QStringLiteral("command"))
                found << line;
        }
        return found;
    };
    // Out of service, the slot leaves a unit plugged in there alone; a line too long to be a
    // command is dropped whole, and the next one is read.
    run.input("out 1-2.2\n" + QByteArray(1000, 'x')
              + "\nretry nowhere\npause left A\n"
                "retry left A\n");
    QCOMPARE(run.device(2, QStringLiteral("attach")), 0);
    VERIFY_RUN(run.waitFor([&] { return commands().size() >= 4; }, 10000), run, QString());
    QTest::qWait(1500);
    QCOMPARE(run.records(m_recordName).size(), 1);
    const QList<QJsonObject> told = commands();
    QCOMPARE(told.size(), 4);
    const QStringList expected
        = { "out 1-2.2 1", "retry nowhere 0", "pause left A 1", "retry left A 0" };
    for (int i = 0; i < told.size(); ++i)
        QCOMPARE(
            QStringLiteral("%1 %2 %3")
                .arg(told.at(i).value("command").toString(), told.at(i).value("slot").toString())
                .arg(int(told.at(i).value("accepted").toBool())),
            expected.at(i));
    QVERIFY(told.at(3).value("reason").toString().contains(QStringLiteral("paused")));

    // Resumed, the failed unit is served again at its slot (the fault was used up), and the
    // unit that waited at the other slot is served too.
    run.input("resume left A\nretry left A\nresume 1-2.2\n");
    VERIFY_RUN(records_told(3), run, QString());
    QList<QJsonObject> records = run.records(m_recordName);
    const auto at = [&records](const char *port) {
        QList<QJsonObject> found;
        for (const QJsonObject &record : records) {
            if (record.value("port") == QLatin1String(port))
                found << record;
        }
        return found;
    };
    const QList<QJsonObject> first = at("1-2.1");
    QCOMPARE(first.size(), 2);
    QCOMPARE(first.at(1).value("outcome").toString(), QStringLiteral("done"));
    QCOMPARE(first.at(1).value("serial").toString(), a);
    QCOMPARE(first.at(0).value("attempt").toInt(), 1);
    QCOMPARE(first.at(1).value("attempt").toInt(), 2);
    // The failed write left the image's revision in its block: the retry says why it wrote.
    QCOMPARE(first.at(1).value("revision_before").toString(), m_newRevision);
    QCOMPARE(first.at(1).value("reason").toString(),
             QStringLiteral("its flash differed from the image after an incomplete write: "
                            "written again"));
    const QJsonObject retried = commands().at(5);
    QCOMPARE(retried.value("command").toString(), QStringLiteral("retry"));
    QCOMPARE(retried.value("attempt").toInt(), 2);
    QCOMPARE(at("1-2.2").size(), 1);
    QCOMPARE(at("1-2.2").constFirst().value("attempt").toInt(), 1);
    QVERIFY(run.flashHolds(1, m_image));
    const QStringList csv
        = QString::fromUtf8(read_file(run.filePath(QStringLiteral("records.csv"))))
              .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QVERIFY(csv.constFirst().endsWith(QStringLiteral(",devnum,attempt")));
    QCOMPARE(csv.filter(QRegularExpression(QStringLiteral(",done,.*,2$"))).size(), 1);

    // Passed, the unit has nothing to retry; the end of input is no command.
    run.input("retry left A\n");
    VERIFY_RUN(run.waitFor([&] { return commands().size() >= 8; }, 10000), run, QString());
    QVERIFY(!commands().constLast().value("accepted").toBool());
    run.closeInput();
    QTest::qWait(500);
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QCOMPARE(run.records(m_recordName).size(), 3);
}

QTEST_GUILESS_MAIN(tst_Station)
#include "tst_station.moc"
