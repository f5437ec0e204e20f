// Stations and the shared record database, against a PostgreSQL server of the test's own: every
// record lands once, whatever happens to the server or the station between the local write and
// the send; two stations share one database; the line's report and a unit's history read it.

#include "flashrun.h"
#include "records/recordsender.h"
#include "support/pgserver.h"

#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

const QString a = QStringLiteral("3276375E3231");
const QString b = QStringLiteral("336032683536");
const QString record_name = QStringLiteral("records.jsonl");

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// A record as a station writes it, at noon of the day (so that it falls on that day in any
// session time zone within eleven hours of UTC).
QJsonObject crafted(const QString &station, const QString &serial, const QString &day, int minute,
                    const QString &outcome)
{
    const QString start
        = QStringLiteral("%1T12:%2:00.000Z").arg(day).arg(minute, 2, 10, QLatin1Char('0'));
    const QString end
        = QStringLiteral("%1T12:%2:08.250Z").arg(day).arg(minute, 2, 10, QLatin1Char('0'));
    const bool pass
        = outcome == QLatin1String("done") || outcome == QLatin1String("already_current");
    return { { QStringLiteral("schema_version"), 2 },
             { QStringLiteral("record_id"), QUuid::createUuid().toString(QUuid::WithoutBraces) },
             { QStringLiteral("start"), start },
             { QStringLiteral("end"), end },
             { QStringLiteral("station"), station },
             { QStringLiteral("port"), QStringLiteral("1-2.1") },
             { QStringLiteral("serial"), serial },
             { QStringLiteral("revision_before"), QStringLiteral("2.7.0") },
             { QStringLiteral("revision_after"), pass ? QStringLiteral("2.8.1") : QString() },
             { QStringLiteral("result"), pass ? QStringLiteral("PASS") : QStringLiteral("FAIL") },
             { QStringLiteral("outcome"), outcome },
             { QStringLiteral("reason"), pass ? QString() : QStringLiteral("it failed") } };
}

} // namespace

class tst_RecordDb : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void wholeRunLandsOnce();
    void serverAwayInTheMiddle();
    void killedBeforeTheSend();
    void twoStationsAtOnce();
    void reportAndHistory();
    void databaseAway_data();
    void databaseAway();

private:
    // A station's run with the server's password file, in a database of its own.
    void prepare(FlashRun &run)
    {
        run.setEnv(QStringLiteral("PGPASSFILE"), m_server.passFile());
        run.setEnv(QStringLiteral("PGTZ"), QStringLiteral("UTC"));
    }
    QStringList stationArguments(FlashRun &run, const QString &database, const QString &name)
    {
        return { "--station",   "--station-name",      name, "--record", run.filePath(record_name),
                 "--record-db", m_server.url(database) };
    }
    QStringList storedIds(const QString &database)
    {
        return m_server.query(database,
                              QStringLiteral("SELECT record_id FROM velkora.units ORDER BY 1"));
    }
    static QStringList fileIds(const FlashRun &run)
    {
        QStringList ids;
        for (const QJsonObject &record : run.records(record_name))
            ids << record.value(QStringLiteral("record_id")).toString();
        return sorted(ids);
    }
    bool waitForRows(FlashRun &run, const QString &database, int count, int timeout_ms = 60000)
    {
        return run.waitFor([&] { return storedIds(database).size() >= count; }, timeout_ms);
    }
    static bool waitForRecords(FlashRun &run, int count, int timeout_ms = 60000)
    {
        return run.waitFor(
            [&] {
                return run.records(record_name).size() >= count
                    && run.outputLines()
                           .filter(QRegularExpression(QStringLiteral("^(PASS|FAIL) ")))
                           .size()
                    >= count;
            },
            timeout_ms);
    }
    // A plug-in anew of the device: a new unit for the station.
    static bool replug(FlashRun &run, int device)
    {
        return run.device(device, QStringLiteral("detach")) == 0
            && run.device(device, QStringLiteral("attach")) == 0;
    }
    // report or history: the exit status, with standard output in text.
    int ask(const QStringList &arguments, QString *text)
    {
        FlashRun run;
        prepare(run);
        const int status = run.run(arguments, 30000);
        *text = run.outputText() + run.errorText();
        return status;
    }

    PgServer m_server;
};

void tst_RecordDb::initTestCase()
{
    QVERIFY2(QFile::exists(FlashRun::flashPath()), qPrintable(FlashRun::flashPath()));
    QVERIFY2(m_server.start(), qPrintable(m_server.problem()));
}

void tst_RecordDb::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

// Every unit of a station's run is in the database once, as the record file holds it.
void tst_RecordDb::wholeRunLandsOnce()
{
    const QString database = QStringLiteral("whole");
    QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
    FlashRun run;
    prepare(run);
    QVERIFY(run.prepareDevices({ a, b, a }));
    QCOMPARE(run.device(2, QStringLiteral("write-otp @otp_43")), 0);
    QVERIFY(run.start(stationArguments(run, database, QStringLiteral("line-1")) << "-v"));
    VERIFY_RUN(waitForRecords(run, 3), run, QString());
    VERIFY_RUN(waitForRows(run, database, 3), run, storedIds(database).join(' '));
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);

    QCOMPARE(storedIds(database), fileIds(run));
    // The whole record, as in the file, beside the columns taken from it.
    for (const QJsonObject &record : run.records(record_name)) {
        const QString id = record.value(QStringLiteral("record_id")).toString();
        const QStringList row = m_server.query(
            database,
            QStringLiteral("SELECT serial, station, result, outcome, end_time = '%2'::timestamptz,"
                           " record FROM velkora.units WHERE record_id = '%1'")
                .arg(id, record.value(QStringLiteral("end")).toString()));
        QCOMPARE(row.size(), 1);
        const QStringList columns = row.constFirst().split(QLatin1Char('|'));
        QCOMPARE(columns.mid(0, 5),
                 QStringList({ record.value(QStringLiteral("serial")).toString(), "line-1",
                               record.value(QStringLiteral("result")).toString(),
                               record.value(QStringLiteral("outcome")).toString(), "t" }));
        QCOMPARE(QJsonDocument::fromJson(columns.mid(5).join(QLatin1Char('|')).toUtf8()).object(),
                 record);
    }
    QVERIFY(run.errorText().contains(QStringLiteral("Records also go to the record database")));
}

// The server stops while the station serves units and starts again: the records made while it
// was away arrive, none twice, and the station says once that it went away and once that it is
// back.
void tst_RecordDb::serverAwayInTheMiddle()
{
    const QString database = QStringLiteral("away");
    QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
    FlashRun run;
    prepare(run);
    QVERIFY(run.prepareDevices({ a }));
    QVERIFY(run.start(stationArguments(run, database, QStringLiteral("line-1"))));
    VERIFY_RUN(waitForRecords(run, 1), run, QString());
    VERIFY_RUN(waitForRows(run, database, 1), run, QString());

    QVERIFY(m_server.stop());
    for (int unit = 2; unit <= 3; ++unit) {
        QVERIFY(replug(run, 1));
        VERIFY_RUN(waitForRecords(run, unit), run, QString());
    }
    VERIFY_RUN(
        run.waitFor([&] { return run.errorText().contains(QStringLiteral(" away: ")); }, 10000),
        run, run.errorText());
    QVERIFY2(m_server.start(), qPrintable(m_server.problem()));
    VERIFY_RUN(waitForRows(run, database, 3), run, run.errorText());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);

    QCOMPARE(storedIds(database), fileIds(run));
    const QString errors = run.errorText();
    QCOMPARE(errors.count(QStringLiteral(" away: ")), 1);
    QCOMPARE(errors.count(QStringLiteral(" back; ")), 1);
    QVERIFY2(errors.contains(QStringLiteral("velkora-flash: record database ")),
             qPrintable(errors));
}

// Killed outright after the record was in the file and before it was sent: the next start sends
// it, once.
void tst_RecordDb::killedBeforeTheSend()
{
    const QString database = QStringLiteral("killed");
    QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
    FlashRun run;
    prepare(run);
    run.setEnv(QStringLiteral("VELKORA_RECORD_DB_SEND_DELAY_MS"), QStringLiteral("600000"));
    QVERIFY(run.prepareDevices({ a }));
    QVERIFY(run.start(stationArguments(run, database, QStringLiteral("line-1"))));
    VERIFY_RUN(waitForRecords(run, 1), run, QString());
    const QString killed = fileIds(run).constFirst();
    // Connected (its tables exist), and the record not sent.
    VERIFY_RUN(run.waitFor(
                   [&] {
                       return storedIds(database).isEmpty()
                           && m_server
                                  .query(database,
                                         QStringLiteral("SELECT to_regclass('velkora.units')"))
                                  .value(0)
                           == QLatin1String("velkora.units");
                   },
                   10000),
               run, QString());
    run.sendSignal(SIGKILL);
    VERIFY_RUN(run.waitForEnd(10000), run, QString());
    QVERIFY(storedIds(database).isEmpty());

    run.setEnv(QStringLiteral("VELKORA_RECORD_DB_SEND_DELAY_MS"), QStringLiteral("0"));
    QVERIFY(run.start(stationArguments(run, database, QStringLiteral("line-1"))));
    VERIFY_RUN(run.waitFor([&] { return storedIds(database).contains(killed); }, 30000), run,
               run.errorText());
    // The unit still plugged in was served before the restart: it is not served again.
    VERIFY_RUN(run.waitFor(
                   [&] {
                       return run.outputText().contains(
                           QStringLiteral("served before the restart (PASS done)"));
                   },
                   30000),
               run, run.outputText());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    QCOMPARE(storedIds(database), fileIds(run));
    QCOMPARE(storedIds(database).count(killed), 1);
}

// Two stations start at once on an empty database (both create its tables) and write side by
// side; a unit served at both has its history from both.
void tst_RecordDb::twoStationsAtOnce()
{
    const QString database = QStringLiteral("two");
    QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
    FlashRun one;
    FlashRun two;
    for (FlashRun *run : { &one, &two }) {
        prepare(*run);
        QVERIFY(run->prepareDevices({ a, b }));
    }
    QVERIFY(one.start(stationArguments(one, database, QStringLiteral("line-1"))));
    QVERIFY(two.start(stationArguments(two, database, QStringLiteral("line-2"))));
    VERIFY_RUN(waitForRecords(one, 2), one, QString());
    VERIFY_RUN(waitForRecords(two, 2), two, QString());
    VERIFY_RUN(waitForRows(one, database, 4), one, two.errorText());
    for (FlashRun *run : { &one, &two }) {
        run->sendSignal(SIGTERM);
        VERIFY_RUN(run->waitForEnd(30000), *run, QString());
        const QString problem = run->cleanEndProblem(0);
        VERIFY_RUN(problem.isEmpty(), *run, problem);
    }
    QCOMPARE(storedIds(database), sorted(fileIds(one) + fileIds(two)));
    QCOMPARE(m_server.query(database,
                            QStringLiteral("SELECT station, count(*) FROM velkora.units"
                                           " GROUP BY 1 ORDER BY 1")),
             QStringList({ "line-1|2", "line-2|2" }));

    QString text;
    QCOMPARE(ask({ "history", "--record-db", m_server.url(database), a }, &text), 0);
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("start ")), qPrintable(text));
    QVERIFY2(lines.filter(QStringLiteral(" line-1 ")).size() == 1, qPrintable(text));
    QVERIFY2(lines.filter(QStringLiteral(" line-2 ")).size() == 1, qPrintable(text));
}

// The report counts units per station and day (an already-current unit outside the yield, one cut
// short by a stop as not failed); the history lists one unit's records oldest first from every
// station. Records are handed to the sender in-process, among them one twice and one written
// before records had ids (twice as well): each is stored once; one the server refuses holds up
// none of the others.
void tst_RecordDb::reportAndHistory()
{
    const QString database = QStringLiteral("report");
    QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
    const QString s = QStringLiteral("S-1");
    QList<QJsonObject> records = {
        crafted("line-1", s, "2026-03-02", 0, "done"),
        crafted("line-1", "S-2", "2026-03-01", 1, "done"),
        crafted("line-1", "S-3", "2026-03-01", 2, "done"),
        crafted("line-1", "S-4", "2026-03-01", 3, "already_current"),
        crafted("line-1", "S-5", "2026-03-01", 4, "write_failed"),
        crafted("line-1", "S-6", "2026-03-01", 5, "interrupted"),
        crafted("line-2", s, "2026-03-01", 6, "wrong_product"),
        crafted("line-2", "S-7", "2026-03-01", 7, "already_current"),
    };
    QJsonObject without_id = crafted("line-2", s, "2026-03-02", 8, "already_current");
    without_id.remove(QStringLiteral("record_id"));
    without_id.insert(QStringLiteral("schema_version"), 1);
    // A value the server cannot hold (jsonb takes no NUL character): passed over, and the
    // records sent with it are stored all the same.
    QJsonObject refused = crafted("line-9", "S-9", "2026-03-05", 9, "write_failed");
    refused.insert(QStringLiteral("reason"), QStringLiteral("cut%1off").arg(QChar(0)));
    records.insert(3, refused);
    records << records.constFirst() << without_id << without_id;

    qputenv("PGPASSFILE", m_server.passFile().toLocal8Bit());
    QStringList notices;
    RecordSender sender(m_server.url(database), QStringLiteral("/nonexistent/records.jsonl"),
                        [&notices](const QString &text) { notices << text; });
    sender.start();
    QTest::ignoreMessage(
        QtCriticalMsg,
        QRegularExpression(QStringLiteral("^The record database refuses the record ")));
    for (const QJsonObject &record : records)
        sender.enqueue(record);
    QCOMPARE(sender.finish(30000), 0);
    QVERIFY2(notices.isEmpty(), qPrintable(notices.join('\n')));
    QCOMPARE(sender.status().sent, qint64(records.size()));
    QCOMPARE(storedIds(database).size(), records.size() - 3);

    QString text;
    QCOMPARE(ask({ "report", "--record-db", m_server.url(database) }, &text), 0);
    QCOMPARE(
        text,
        QStringLiteral(
            "station  day         units  passed  already_current  failed  interrupted   yield\n"
            "line-1   2026-03-01      5       2                1       1            1   66.7%\n"
            "line-1   2026-03-02      1       1                0       0            0  100.0%\n"
            "line-2   2026-03-01      2       0                1       1            0    0.0%\n"
            "line-2   2026-03-02      1       0                1       0            0       -\n"));
    QCOMPARE(
        ask({ "report", "--record-db", m_server.url(database), "--since", "2026-03-02" }, &text),
        0);
    QCOMPARE(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 3);
    QCOMPARE(
        ask({ "report", "--record-db", m_server.url(database), "--since", "2026-04-01" }, &text),
        0);
    QCOMPARE(text, QStringLiteral("no units recorded since 2026-04-01\n"));

    QCOMPARE(ask({ "history", "--record-db", m_server.url(database), s }, &text), 0);
    QCOMPARE(text,
             QStringLiteral("start                duration  station  port   result  outcome        "
                            "  firmware        reason\n"
                            "2026-03-01 12:06:00   8.250 s  line-2   1-2.1  FAIL    wrong_product  "
                            "  2.7.0           it failed\n"
                            "2026-03-02 12:00:00   8.250 s  line-1   1-2.1  PASS    done           "
                            "  2.7.0 -> 2.8.1\n"
                            "2026-03-02 12:08:00   8.250 s  line-2   1-2.1  PASS    "
                            "already_current  2.7.0 -> 2.8.1\n"));
    QCOMPARE(ask({ "history", "--record-db", m_server.url(database), "nobody" }, &text), 0);
    QCOMPARE(text, QStringLiteral("no records of serial nobody\n"));
}

void tst_RecordDb::databaseAway_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password")
        << "not-the-password" << true << "password authentication failed";
    QTest::newRow("no server") << QString() << false << "No such file or directory";
}

// A database that cannot be used is told clearly, and the station serves units all the same;
// its records wait for the next start. A question to it fails with its own status.
void tst_RecordDb::databaseAway()
{
    QFETCH(QString, password);
    QFETCH(bool, reachable);
    QFETCH(QString, message);
    const QString database = QStringLiteral("unused");
    FlashRun run;
    prepare(run);
    if (!password.isEmpty())
        run.setEnv(QStringLiteral("PGPASSWORD"), password);
    const QString url = reachable
        ? m_server.url(database)
        : QStringLiteral("postgresql:///velkora?host=%1").arg(run.filePath(QString()));
    QVERIFY(run.prepareDevices({ a }));
    QVERIFY(run.start({ "--station", "--record", run.filePath(record_name), "--record-db", url }));
    VERIFY_RUN(waitForRecords(run, 1), run, QString());
    QVERIFY(run.outputText().contains(QStringLiteral("PASS 1-2.1 serial ")));
    VERIFY_RUN(run.waitFor([&] { return run.errorText().contains(message); }, 10000), run,
               run.errorText());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    const QString errors = run.errorText();
    QCOMPARE(errors.count(QStringLiteral(" away: ")), 1);
    QVERIFY2(
        errors.contains(QStringLiteral("1 record(s) not stored yet; the next start sends them")),
        qPrintable(errors));
    QVERIFY2(!errors.contains(password) || password.isEmpty(), qPrintable(errors));

    QString text;
    FlashRun asking;
    prepare(asking);
    if (!password.isEmpty())
        asking.setEnv(QStringLiteral("PGPASSWORD"), password);
    QCOMPARE(asking.run({ "report", "--record-db", url }, 30000), 16);
    QVERIFY2(asking.errorText().contains(QStringLiteral("cannot reach the record database: ")),
             qPrintable(asking.errorText()));
    QVERIFY2(asking.errorText().contains(message), qPrintable(asking.errorText()));
}

QTEST_GUILESS_MAIN(tst_RecordDb)
#include "tst_recorddb.moc"
