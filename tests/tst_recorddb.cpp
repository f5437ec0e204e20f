// Stations and the shared record database, against a PostgreSQL server of the test's own: every
// record lands once, whatever happens to the server or the station between the local write and
// the send; two stations share one database; the line's report and a unit's history read it.

#include "flashrun.h"
#include "records/recordsender.h"
#include "records/unitrecord.h"
#include "reports/recordreport.h"
#include "support/pgserver.h"

#include <QImage>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace {

// Serial numbers the tests give to prepareDevices. The same string can be given to several devices
// or several stations, so a record is told apart by its record_id, not by its serial.
const QString a = QStringLiteral("3276375E3231");
const QString b = QStringLiteral("336032683536");
const QString record_name = QStringLiteral("records.jsonl");

// Takes the list by value, so the caller's list keeps its order. Ids from the file are sorted here
// and those from the database by SQL; the two orders agree because the ids are lowercase
// hexadecimal of one fixed layout.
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
    // The minute is padded to two digits: 8 gives T12:08:00.000Z. The fixed width is what lets
    // other helpers here compare times as plain text. The end is 8.25 seconds after the start.
    const QString start
        = QStringLiteral("%1T12:%2:00.000Z").arg(day).arg(minute, 2, 10, QLatin1Char('0'));
    const QString end
        = QStringLiteral("%1T12:%2:08.250Z").arg(day).arg(minute, 2, 10, QLatin1Char('0'));
    // An interrupted attempt gets the result FAIL like a real failure. Code that counts failures
    // therefore has to look at the outcome too, as expectedRows and the SQL in yieldPage do.
    const bool pass
        = outcome == QLatin1String("done") || outcome == QLatin1String("already_current");
    // A new record_id at every call: two calls with the same arguments are two records to the
    // database. To test a duplicate, the same object has to be sent twice.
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

// The i-th unit of a line with three work orders, two lots (one with a comma and a quote), two
// operators (one with a control character), two stations and two days, ending at hours 8 to 13.
QJsonObject lineRecord(int i)
{
    // Nine outcomes for nine records a day, so both days have the same mix: three done, two
    // write_failed, and so on. Only the station, serial and other fields shift between the days.
    static const char *const outcomes[]
        = { "done",          "done",        "write_failed", "already_current", "done",
            "wrong_product", "interrupted", "done",         "write_failed" };
    // Seven serials over eighteen records make units with several attempts: U-0 is records 0, 7
    // and 14, with done, done and wrong_product. historyAndExport counts on these three. The index
    // is also the minute, so no two records end at the same time.
    QJsonObject record
        = crafted(i % 2 ? QStringLiteral("line-2") : QStringLiteral("line-1"),
                  QStringLiteral("U-%1").arg(i % 7),
                  i < 9 ? QStringLiteral("2026-03-01") : QStringLiteral("2026-03-02"), i,
                  QLatin1String(outcomes[i % 9]));
    // Moves the crafted noon to the record's own hour, in start and end alike: record 5 gets T13:
    // and record 6 is back at T08:. The T in the search text keeps a minute of 12 from being
    // replaced.
    const QString hour = QStringLiteral("T%1:").arg(8 + i % 6, 2, 10, QLatin1Char('0'));
    for (const QString &key : { QStringLiteral("start"), QStringLiteral("end") })
        record.insert(key, record.value(key).toString().replace(QStringLiteral("T12:"), hour));
    // Overrides the version 2 that crafted sets; the fields added below are ones crafted does not
    // write.
    record.insert(QStringLiteral("schema_version"), 4);
    // The same record at every call, so that what the database holds can be compared with it.
    record.insert(QStringLiteral("record_id"),
                  QUuid::createUuidV5(QUuid(), QStringLiteral("line %1").arg(i))
                      .toString(QUuid::WithoutBraces));
    record.insert(QStringLiteral("work_order"), QStringLiteral("WO-%1").arg(i % 3 + 1));
    // The comma and the quotes force quoting and doubled quotes in CSV, and the same value serves
    // as a --lot selection on the command line.
    record.insert(QStringLiteral("lot"),
                  i % 4 < 2 ? QStringLiteral("L-1") : QStringLiteral("L-2, \"B\""));
    // Every fifth record has an escape character in the operator's name. It must come out escaped
    // in printed text, CSV and JSON, yet still match as a group key.
    record.insert(QStringLiteral("operator"),
                  i % 5 == 0 ? QStringLiteral("Bo\x1b[2J") : QStringLiteral("Ana"));
    record.insert(QStringLiteral("slot"), QStringLiteral("slot %1").arg(i % 4 + 1));
    return record;
}

QList<QJsonObject> lineRecords()
{
    // In order of index, not of time: record 5 ends at hour 13 and record 6 at hour 8 of the same
    // day. expectedRows has to sort them before it can tell a first attempt from a last one.
    QList<QJsonObject> records;
    for (int i = 0; i < 18; ++i)
        records << lineRecord(i);
    return records;
}

// A record's value of a report key, as the report groups it (days in UTC).
QString keyValue(const QJsonObject &record, const QString &key)
{
    // The day is the first ten characters of the end time, which is written in UTC. The commands
    // must run in the same time zone for their days to agree; prepare sees to that.
    if (key == QLatin1String("day"))
        return record.value(QStringLiteral("end")).toString().left(10);
    // Report keys have hyphens where the record's fields have underscores: work-order reads
    // work_order. The key is copied first because replace changes the string it is called on.
    return record.value(QString(key).replace(QLatin1Char('-'), QLatin1Char('_'))).toString();
}

// What report --format json must say of the records, by the keys, counted here one by one.
QMap<QStringList, QJsonObject> expectedRows(QList<QJsonObject> records, const QStringList &by,
                                            const QMap<QString, QString> &selection)
{
    // The first and last results of a unit depend on the order of its attempts. Times of one fixed
    // format in UTC sort as text just as they do in time.
    std::stable_sort(records.begin(), records.end(),
                     [](const QJsonObject &x, const QJsonObject &y) {
                         return x.value(QStringLiteral("end")).toString()
                             < y.value(QStringLiteral("end")).toString();
                     });
    // Keyed by the group's values in the order of the keys asked for, so the same records grouped
    // by "lot,operator" and by "operator,lot" have different map keys.
    QMap<QStringList, QJsonObject> rows;
    // Each group's units (the records here name no product) and their judged results, in the
    // order the attempts ended.
    QMap<QStringList, QMap<QString, QStringList>> judged;
    for (const QJsonObject &record : records) {
        bool selected = true;
        // A record must meet all the conditions. Both since and until include their own day, and
        // days written year first compare correctly as text.
        for (auto it = selection.cbegin(); it != selection.cend(); ++it) {
            const QString day = keyValue(record, QStringLiteral("day"));
            if (it.key() == QLatin1String("since"))
                selected &= day >= it.value();
            else if (it.key() == QLatin1String("until"))
                selected &= day <= it.value();
            else
                selected &= keyValue(record, it.key()) == it.value();
        }
        if (!selected)
            continue;
        QStringList keys;
        for (const QString &key : by)
            keys << keyValue(record, key);
        // A reference into the map, created empty for a group's first record. A group that no
        // selected record falls into therefore has no row at all, not a row of zeros.
        QJsonObject &row = rows[keys];
        for (int key = 0; key < by.size(); ++key)
            row.insert(QString(by.at(key)).replace(QLatin1Char('-'), QLatin1Char('_')),
                       keys.at(key));
        const QString outcome = record.value(QStringLiteral("outcome")).toString();
        // Four ways to count an attempt: done is passed, already_current and interrupted have
        // counters of their own, and any other outcome is failed. So wrong_product and
        // write_failed both add to failed and are told apart in failed_by_reason.
        const QString counted = outcome == QLatin1String("done") ? QStringLiteral("passed")
            : outcome == QLatin1String("already_current") || outcome == QLatin1String("interrupted")
            ? outcome
            : QStringLiteral("failed");
        // Writes all five counters for every record, adding 1 to attempts and to the one that
        // matches and 0 to the rest. A counter that stays at zero is then present in the row, as
        // the comparison with the report's JSON needs.
        for (const QString &name : { QStringLiteral("attempts"), QStringLiteral("passed"),
                                     QStringLiteral("already_current"), QStringLiteral("failed"),
                                     QStringLiteral("interrupted") })
            row.insert(name,
                       row.value(name).toInt() + (name == counted || name == "attempts" ? 1 : 0));
        // Looking the unit up creates its entry even when the attempt was interrupted. Such a unit
        // counts in units, but its empty list of results keeps it out of the first-pass and final
        // yields.
        QStringList &results = judged[keys][record.value(QStringLiteral("serial")).toString()];
        if (outcome != QLatin1String("interrupted"))
            results << record.value(QStringLiteral("result")).toString();
        // The nested object is a copy, so it has to be put back after the change. It is put back
        // for passes too, which gives a group without failures an empty object.
        QJsonObject reasons = row.value(QStringLiteral("failed_by_reason")).toObject();
        if (counted == QLatin1String("failed"))
            reasons.insert(outcome, reasons.value(outcome).toInt() + 1);
        row.insert(QStringLiteral("failed_by_reason"), reasons);
        // The line's records carry no phase times.
        row.insert(QStringLiteral("median_phase_s"), QJsonObject());
    }
    // Rounds to one decimal: 2 of 3 is 666.7 thousandths, rounded to 667, then 66.7. With nothing
    // to divide by, the value is null, not zero, so that "no judged units" differs from "all
    // failed".
    const auto percent = [](int part, int whole) {
        return whole == 0 ? QJsonValue() : QJsonValue(std::round(1000.0 * part / whole) / 10);
    };
    for (auto row = rows.begin(); row != rows.end(); ++row) {
        const int passed = row->value(QStringLiteral("passed")).toInt();
        // The yield is per attempt: passed over passed plus failed. Attempts that were already
        // current or interrupted are in neither part.
        row->insert(QStringLiteral("yield_percent"),
                    percent(passed, passed + row->value(QStringLiteral("failed")).toInt()));
        const QMap<QString, QStringList> &units = judged.value(row.key());
        int judged_units = 0;
        int first = 0;
        int last = 0;
        // First-pass yield takes a unit's first judged result, final yield its last. FAIL then
        // PASS counts in final only. value(0) gives an empty string for an empty list, but
        // constLast needs the list checked first.
        for (const QStringList &results : units) {
            judged_units += results.isEmpty() ? 0 : 1;
            first += results.value(0) == QLatin1String("PASS") ? 1 : 0;
            last += !results.isEmpty() && results.constLast() == QLatin1String("PASS") ? 1 : 0;
        }
        row->insert(QStringLiteral("units"), int(units.size()));
        row->insert(QStringLiteral("first_pass_yield_percent"), percent(first, judged_units));
        row->insert(QStringLiteral("final_yield_percent"), percent(last, judged_units));
    }
    return rows;
}

// An RFC 4180 reader: quoted fields with doubled quotes, separators and line breaks inside.
QList<QStringList> readCsv(const QString &text, bool *ok)
{
    // A state machine over the characters. quoted is true inside quotes; was_quoted stays true
    // from the opening quote to the next separator, so that text after a closing quote is noticed.
    // A breach of the format clears ok but reading goes on.
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    bool was_quoted = false;
    *ok = true;
    for (int at = 0; at < text.size(); ++at) {
        const QChar c = text.at(at);
        if (quoted) {
            // Two quotes inside a quoted field stand for one, and the second is skipped. mid gives
            // an empty string at the end of the text, so looking one character ahead is in range
            // there too.
            if (c == QLatin1Char('"') && text.mid(at + 1, 1) == QLatin1String("\"")) {
                field += c;
                ++at;
            } else if (c == QLatin1Char('"')) {
                // Closes the quotes but not the field, which ends at the next comma or line end.
                // For the lot L-2, "B" the three quotes at the end are one doubled quote and then
                // this closing one.
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            *ok &= field.isEmpty() && !was_quoted;
            // A quote may open a field only at its very start; the check above turns ok false for
            // one in the middle of a field or after a closed one.
            quoted = was_quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
            was_quoted = false;
        } else if (c == QLatin1Char('\r') && text.mid(at + 1, 1) == QLatin1String("\n")) {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            was_quoted = false;
            ++at;
        } else {
            *ok &= !was_quoted && c != QLatin1Char('\n') && c != QLatin1Char('\r');
            field += c;
        }
    }
    *ok &= !quoted && field.isEmpty() && row.isEmpty();
    // The last row has to end with its line break, or what is left in field or row clears ok. An
    // empty text gives no rows and still counts as well formed, so callers also check that the
    // table is not empty.
    return rows;
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase first and
// cleanupTestCase last, all on one object. The tests share the server in m_server and keep apart
// by using a database name of their own; those about the line's figures share the one made by
// lineDatabase. Stations run as separate programs through FlashRun, while store and
// reportAndHistory drive a RecordSender in this process.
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
    void unitsAndAttempts();
    void reportByWhatALineAsks_data();
    void reportByWhatALineAsks();
    void historyAndExport();
    void exportPageByPage();
    void yieldPage();
    void databaseAway_data();
    void databaseAway();
    void serverNoticesOnlyInTheLog();

private:
    // A station's run with the server's password file, in a database of its own.
    void prepare(FlashRun &run)
    {
        // The client library reads the password from this file, so it is not among the arguments
        // stationArguments builds. databaseAway overrules it with PGPASSWORD.
        run.setEnv(QStringLiteral("PGPASSFILE"), m_server.passFile());
        // Sessions of the program run in UTC, so a day in the report is the day written in the
        // record's end time, which is what keyValue takes.
        run.setEnv(QStringLiteral("PGTZ"), QStringLiteral("UTC"));
    }
    QStringList stationArguments(FlashRun &run, const QString &database, const QString &name)
    {
        // The record file is in the run's own directory. A second start with the same FlashRun
        // finds the records of the first, as killedBeforeTheSend needs, while two FlashRun objects
        // have separate files.
        return { "--station",   "--station-name",      name, "--record", run.filePath(record_name),
                 "--record-db", m_server.url(database) };
    }
    QStringList storedIds(const QString &database)
    {
        // Read straight from the table, not through the program under test, so that a fault in its
        // reports cannot hide one in its sending.
        return m_server.query(database,
                              QStringLiteral("SELECT record_id FROM velkora.units ORDER BY 1"));
    }
    static QStringList fileIds(const FlashRun &run)
    {
        QStringList ids;
        // Ids are kept as often as they occur in the file. Compared with storedIds, the list shows
        // a lost record, a doubled one and a foreign one alike.
        for (const QJsonObject &record : run.records(record_name))
            ids << record.value(QStringLiteral("record_id")).toString();
        return sorted(ids);
    }
    bool waitForRows(FlashRun &run, const QString &database, int count, int timeout_ms = 60000)
    {
        // Waits for at least count rows, so too many would pass here. The callers compare the
        // exact ids later, once the station has ended and nothing more can arrive.
        return run.waitFor([&] { return storedIds(database).size() >= count; }, timeout_ms);
    }
    static bool waitForRecords(FlashRun &run, int count, int timeout_ms = 60000)
    {
        // Waits for both the records in the file and as many PASS or FAIL lines on the output.
        // Either may come first; a test that goes on after one alone could read the other too
        // early.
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
        // Attach is tried only after detach succeeded, so a false return may leave the device
        // unplugged.
        return run.device(device, QStringLiteral("detach")) == 0
            && run.device(device, QStringLiteral("attach")) == 0;
    }
    // report or history: the exit status, with standard output in text.
    int ask(const QStringList &arguments, QString *text)
    {
        // The error output is appended to the text after the standard output. A comparison with
        // the whole expected text therefore also shows that the command wrote nothing to the error
        // stream.
        FlashRun run;
        prepare(run);
        const int status = run.run(arguments, 30000);
        *text = run.outputText() + run.errorText();
        return status;
    }

    // Stores the records through a sender, as a station would.
    void store(const QString &database, const QList<QJsonObject> &records)
    {
        // A failed check in here returns from store alone, not from the test that called it. A
        // caller whose next steps need the records has to ask QTest::currentTestFailed, as
        // unitsAndAttempts and lineDatabase do.
        QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
        // The sender runs in this process, so the password file has to be in the test's own
        // environment; prepare sets it only for the programs started through FlashRun.
        qputenv("PGPASSFILE", m_server.passFile().toLocal8Bit());
        // The record file named here does not exist, so what reaches the database comes from the
        // enqueue calls alone.
        RecordSender sender(m_server.url(database), QStringLiteral("/nonexistent/records.jsonl"),
                            [](const QString &text) { qWarning().noquote() << text; });
        sender.start();
        for (const QJsonObject &record : records)
            sender.enqueue(record);
        QCOMPARE(sender.finish(30000), 0);
        // One row for each record handed in, so the records passed to store must have ids that
        // differ. Duplicates are tested in reportAndHistory, which uses a sender of its own.
        QCOMPARE(storedIds(database).size(), records.size());
    }
    // The database of lineRecords(), made once for the tests that read it.
    QString lineDatabase()
    {
        const QString database = QStringLiteral("line");
        // The flag is set only if store succeeded. After a failure the next caller tries again
        // instead of reading a database that may be half filled. Any of the tests that use it can
        // also be run alone, since the first to ask creates it.
        if (!m_line_stored) {
            store(database, lineRecords());
            m_line_stored = !QTest::currentTestFailed();
        }
        return database;
    }

    // Runs from initTestCase to cleanupTestCase. serverAwayInTheMiddle stops and restarts it, so
    // the databases of the other tests must outlast a restart.
    PgServer m_server;
    // Lasts over the tests because they share one object, and also over the data rows of a single
    // test.
    bool m_line_stored = false;
};

void tst_RecordDb::initTestCase()
{
    // Checked once at the start, so a program that was not built is told by its path instead of
    // failing in each test as a station that does not run.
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
    // Three devices with two serials: a is there twice. Three rows are expected, which shows that
    // rows are kept per record and not per serial.
    QVERIFY(run.prepareDevices({ a, b, a }));
    QCOMPARE(run.device(2, QStringLiteral("write-otp @otp_43")), 0);
    QVERIFY(run.start(stationArguments(run, database, QStringLiteral("line-1")) << "-v"));
    // First the file, then the database: the local write comes before the send. If only the second
    // wait fails, the fault is in the sending.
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
        // The end time is compared inside the server, which answers t whatever time zone it would
        // print it in. Both values go into one arg call, so a percent sign in the first cannot be
        // taken for the second's place.
        const QStringList row = m_server.query(
            database,
            QStringLiteral("SELECT serial, station, result, outcome, end_time = '%2'::timestamptz,"
                           " record FROM velkora.units WHERE record_id = '%1'")
                .arg(id, record.value(QStringLiteral("end")).toString()));
        QCOMPARE(row.size(), 1);
        // The columns of a row are joined by a vertical bar. The first five are free of it, but
        // the record's JSON may contain one, so the rest is joined again below before it is
        // parsed.
        const QStringList columns = row.constFirst().split(QLatin1Char('|'));
        QCOMPARE(columns.mid(0, 5),
                 QStringList({ record.value(QStringLiteral("serial")).toString(), "line-1",
                               record.value(QStringLiteral("result")).toString(),
                               record.value(QStringLiteral("outcome")).toString(), "t" }));
        // Compared as JSON objects, not as text: jsonb keeps neither the order of keys nor the
        // spacing, while a changed, added or lost field still shows.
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
    // One record has to be in the database before the server stops. That proves the station was
    // connected, so what follows is a connection lost in the middle and not one that was never
    // made.
    VERIFY_RUN(waitForRecords(run, 1), run, QString());
    VERIFY_RUN(waitForRows(run, database, 1), run, QString());

    QVERIFY(m_server.stop());
    // Two more units are served with the server down. The wait for their records shows that the
    // local file and the operator's PASS or FAIL do not depend on the database.
    for (int unit = 2; unit <= 3; ++unit) {
        QVERIFY(replug(run, 1));
        VERIFY_RUN(waitForRecords(run, unit), run, QString());
    }
    // The station must have noticed the loss before the server comes back. Without this wait a
    // quick restart could go unnoticed, and the counts of one away and one back would fail by
    // chance.
    VERIFY_RUN(
        run.waitFor([&] { return run.errorText().contains(QStringLiteral(" away: ")); }, 10000),
        run, run.errorText());
    QVERIFY2(m_server.start(), qPrintable(m_server.problem()));
    // One row from before the stop and the two made during it.
    VERIFY_RUN(waitForRows(run, database, 3), run, run.errorText());
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);

    QCOMPARE(storedIds(database), fileIds(run));
    const QString errors = run.errorText();
    // Exactly one, however often the station tried to connect in between: repeated attempts must
    // not fill the operator's screen.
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
    // Ten minutes, far longer than the waits below, so the record is sure to be in the file and
    // still unsent when the station is killed.
    run.setEnv(QStringLiteral("VELKORA_RECORD_DB_SEND_DELAY_MS"), QStringLiteral("600000"));
    QVERIFY(run.prepareDevices({ a }));
    QVERIFY(run.start(stationArguments(run, database, QStringLiteral("line-1"))));
    VERIFY_RUN(waitForRecords(run, 1), run, QString());
    // Kept before the restart, so that the row found afterwards can be shown to be this very
    // record.
    const QString killed = fileIds(run).constFirst();
    // Connected (its tables exist), and the record not sent.
    VERIFY_RUN(run.waitFor(
                   [&] {
                       // An empty result alone could also mean that the station has not connected
                       // yet. to_regclass gives null, not an error, for a table that does not
                       // exist, so the name coming back shows that the tables are there.
                       return storedIds(database).isEmpty()
                           && m_server
                                  .query(database,
                                         QStringLiteral("SELECT to_regclass('velkora.units')"))
                                  .value(0)
                           == QLatin1String("velkora.units");
                   },
                   10000),
               run, QString());
    // SIGKILL cannot be caught, so the station has no chance to send or save anything on the way
    // out. The empty table checked next means that a later row can only come from the second
    // start.
    run.sendSignal(SIGKILL);
    VERIFY_RUN(run.waitForEnd(10000), run, QString());
    QVERIFY(storedIds(database).isEmpty());

    run.setEnv(QStringLiteral("VELKORA_RECORD_DB_SEND_DELAY_MS"), QStringLiteral("0"));
    // The same FlashRun, hence the same record file, now without the delay. The unsent record has
    // to be found from what the first start left behind.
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
    // Each station has its own directory, record file and devices, but the serials are the same at
    // both. That gives four records, and two of them belong to serial a.
    FlashRun one;
    FlashRun two;
    for (FlashRun *run : { &one, &two }) {
        prepare(*run);
        QVERIFY(run->prepareDevices({ a, b }));
    }
    // No wait between the two starts, so that both stations may find the database empty and create
    // the tables at the same moment.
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
    // The files of both stations together must be exactly what the database holds; neither may
    // overwrite or drop the other's records for the shared serials.
    QCOMPARE(storedIds(database), sorted(fileIds(one) + fileIds(two)));
    QCOMPARE(m_server.query(database,
                            QStringLiteral("SELECT station, count(*) FROM velkora.units"
                                           " GROUP BY 1 ORDER BY 1")),
             QStringList({ "line-1|2", "line-2|2" }));

    QString text;
    QCOMPARE(ask({ "history", "--record-db", m_server.url(database), a }, &text), 0);
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The two numbered headings say that the history counted both records as one unit's. The
    // station lines below then show that one came from each station.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^record +[12] of 2$"))).size(), 2);
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^station +line-1$"))).size() == 1,
             qPrintable(text));
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^station +line-2$"))).size() == 1,
             qPrintable(text));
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
    // Written as version 1, without an id. The same object is sent twice, so the two copies have
    // to be recognised as one record from their content.
    QJsonObject without_id = crafted("line-2", s, "2026-03-02", 8, "already_current");
    without_id.remove(QStringLiteral("record_id"));
    without_id.insert(QStringLiteral("schema_version"), 1);
    // A value the server cannot hold (jsonb takes no NUL character): passed over, and the
    // records sent with it are stored all the same.
    QJsonObject refused = crafted("line-9", "S-9", "2026-03-05", 9, "write_failed");
    refused.insert(QStringLiteral("reason"), QStringLiteral("cut%1off").arg(QChar(0)));
    // Put among the good records and not at the end, so that there are some both before and after
    // the one the server refuses.
    records.insert(3, refused);
    // Twelve records now: eight plain ones, the refused one, the first one again, and the one
    // without an id twice.
    records << records.constFirst() << without_id << without_id;

    qputenv("PGPASSFILE", m_server.passFile().toLocal8Bit());
    QStringList notices;
    RecordSender sender(m_server.url(database), QStringLiteral("/nonexistent/records.jsonl"),
                        [&notices](const QString &text) { notices << text; });
    sender.start();
    // Has to be set before the message is logged. It also makes the message required: Qt Test
    // fails the test if no such line appears.
    QTest::ignoreMessage(
        QtCriticalMsg,
        QRegularExpression(QStringLiteral("^The record database refuses the record ")));
    for (const QJsonObject &record : records)
        sender.enqueue(record);
    QCOMPARE(sender.finish(30000), 0);
    // The refusal goes to the log alone. The notices are for the operator, and a single bad record
    // must not reach them as a database that went away.
    QVERIFY2(notices.isEmpty(), qPrintable(notices.join('\n')));
    // All twelve count as sent, the refused and the repeated ones too, since none of them is left
    // to wait. Nine are stored: twelve less the refused one and the second copy of two records.
    QCOMPARE(sender.status().sent, qint64(records.size()));
    QCOMPARE(storedIds(database).size(), records.size() - 3);

    QString text;
    QCOMPARE(ask({ "report", "--record-db", m_server.url(database) }, &text), 0);
    // For line-1 on the first day, two passed and one failed give a yield of 66.7%. Four of its
    // five units were judged, as S-6 was interrupted, and three have PASS, giving 75.0%. An
    // already-current unit alone has no yield, shown as a dash, but passes first time. The refused
    // record's line-9 does not appear.
    QCOMPARE(text,
             QStringLiteral(
                 "station  day         units  attempts  passed  already_current  failed  "
                 "interrupted   yield  first_pass_yield  final_yield  median_s  failed_by_reason\n"
                 "line-1   2026-03-01      5         5       2                1       1  "
                 "          1   66.7%             75.0%        75.0%  -         write_failed 1\n"
                 "line-1   2026-03-02      1         1       1                0       0  "
                 "          0  100.0%            100.0%       100.0%  -\n"
                 "line-2   2026-03-01      2         2       0                1       1  "
                 "          0    0.0%             50.0%        50.0%  -         wrong_product 1\n"
                 "line-2   2026-03-02      1         1       0                1       0  "
                 "          0       -            100.0%       100.0%  -\n"));
    QCOMPARE(
        ask({ "report", "--record-db", m_server.url(database), "--since", "2026-03-02" }, &text),
        0);
    // The heading and one row for each of the two stations that served on the second day.
    QCOMPARE(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 3);
    QCOMPARE(
        ask({ "report", "--record-db", m_server.url(database), "--since", "2026-04-01" }, &text),
        0);
    QCOMPARE(text, QStringLiteral("no units recorded since 2026-04-01\n"));

    // Oldest first from both stations, every field of each.
    QCOMPARE(ask({ "history", "--record-db", m_server.url(database), s }, &text), 0);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The three records of S-1 come from two stations, and the order is that of their times, not
    // that in which they were sent: the line-2 record of the first day was enqueued after the
    // line-1 record of the second.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^(start|station|outcome) "))),
             QStringList({ "start             2026-03-01T12:06:00.000Z", "station           line-2",
                           "outcome           wrong_product",
                           "start             2026-03-02T12:00:00.000Z", "station           line-1",
                           "outcome           done", "start             2026-03-02T12:08:00.000Z",
                           "station           line-2", "outcome           already_current" }));
    // The crafted records have no such field. It is still listed, with an empty value, once for
    // each of the three records.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^dfu_util_version *$"))).size(), 3);
    QCOMPARE(
        ask({ "history", "--record-db", m_server.url(database), "--format", "lines", s }, &text),
        0);
    // The records name no slot, so the port stands in that column. An empty revision_after is
    // shown as a dash, and a passed record's empty reason leaves no spaces at the end of the line.
    QCOMPARE(text,
             QStringLiteral("end                       station  slot   attempt  result  outcome"
                            "          revisions       seconds  reason\n"
                            "2026-03-01T12:06:08.250Z  line-2   1-2.1        1  FAIL    "
                            "wrong_product    2.7.0 -> -          0.0  it failed\n"
                            "2026-03-02T12:00:08.250Z  line-1   1-2.1        1  PASS    done"
                            "             2.7.0 -> 2.8.1      0.0\n"
                            "2026-03-02T12:08:08.250Z  line-2   1-2.1        1  PASS    "
                            "already_current  2.7.0 -> 2.8.1      0.0\n"));
    QCOMPARE(ask({ "history", "--record-db", m_server.url(database), "nobody" }, &text), 0);
    QCOMPARE(text, QStringLiteral("no records of serial nobody\n"));
}

// A unit is its serial number with its product: units A and B fail and pass on a retry, C
// passes at once; an attempt that did not learn the product belongs to its serial's unit; a
// record without a serial number is a unit of its own; an interrupted attempt is not judged.
void tst_RecordDb::unitsAndAttempts()
{
    // Adds to a crafted record what units and medians are built on: the product type, where -1
    // stands for an attempt that did not learn it, and the phase times if there are some.
    const auto attempt = [](const char *station, const char *serial, int minute,
                            const char *outcome, int product, QJsonObject phases = {}) {
        QJsonObject record = crafted(QLatin1String(station), QLatin1String(serial),
                                     QStringLiteral("2026-03-01"), minute, QLatin1String(outcome));
        record.insert(QStringLiteral("otp_product_type"), product);
        if (!phases.isEmpty())
            record.insert(QStringLiteral("phase_s"), phases);
        return record;
    };
    const QString database = QStringLiteral("units");
    // The records are not in order of time: E's attempt at minute 7 is handed in before those at 5
    // and 6. The two records with an empty serial are two units, and serial C with products 43 and
    // 132 is two units as well.
    store(database,
          { attempt("line-1", "A", 1, "write_failed", 132, { { "identify", 0.2 }, { "write", 1 } }),
            attempt("line-1", "B", 2, "device_error", -1, { { "identify", 0.4 } }),
            attempt("line-1", "C", 3, "done", 132,
                    { { "identify", 0.2 }, { "write", 5 }, { "restart", 1.5 }, { "check", 0.4 } }),
            attempt("line-1", "A", 4, "done", 132,
                    { { "identify", 0.2 }, { "write", 6 }, { "restart", 1 }, { "check", 0.5 } }),
            attempt("line-1", "B", 5, "done", 132,
                    { { "identify", 0.3 }, { "write", 5.5 }, { "restart", 2 }, { "check", 0.4 } }),
            // A value that is no number is passed over.
            attempt("line-2", "E", 7, "interrupted", 132, { { "write", "slow" } }),
            attempt("line-2", "", 1, "write_failed", 132),
            attempt("line-2", "", 2, "write_failed", 132),
            attempt("line-2", "C", 3, "wrong_product", 43), attempt("line-2", "C", 4, "done", 132),
            attempt("line-2", "E", 5, "interrupted", 132),
            attempt("line-2", "E", 6, "done", 132) });
    // Without its records the comparisons below would fail one after the other and bury the first
    // cause.
    if (QTest::currentTestFailed())
        return;
    QString text;
    QCOMPARE(ask({ "report", "--record-db", m_server.url(database), "--by", "station", "--format",
                   "json" },
                 &text),
             0);
    const QStringList rows = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 2);
    // The figures of one JSON row as strings, for a short comparison. QJsonObject keeps its keys
    // sorted, so the phases come in alphabetical order here, not in the order of the work as in
    // the text report.
    const auto figures = [](const QString &line) {
        const QJsonObject row = QJsonDocument::fromJson(line.toUtf8()).object();
        QStringList told;
        for (const char *name : { "units", "attempts", "yield_percent", "first_pass_yield_percent",
                                  "final_yield_percent" })
            told << row.value(QLatin1String(name)).toVariant().toString();
        told << QString::fromUtf8(
            QJsonDocument(row.value(QStringLiteral("median_phase_s")).toObject())
                .toJson(QJsonDocument::Compact));
        return told;
    };
    // A and B fail and then pass, C passes at once: three of five attempts passed is 60, one of
    // three units at first is 33.3, all in the end is 100. The write times 1, 5, 5.5 and 6 have
    // the median 5.25, told as 5.3.
    QCOMPARE(figures(rows.at(0)),
             QStringList({ "3", "5", "60", "33.3", "100",
                           "{\"check\":0.4,\"identify\":0.2,\"restart\":1.5,\"write\":5.3}" }));
    // Units: two without a serial, C with product 43, C with 132, and E. Two of the five judged
    // attempts passed, which is 40; C with 132 and E pass, two of five units, again 40. E's
    // interrupted attempts before and after its pass change nothing but the attempts, seven in
    // all.
    QCOMPARE(figures(rows.at(1)), QStringList({ "5", "7", "40", "40", "40", "{}" }));

    QCOMPARE(ask({ "report", "--record-db", m_server.url(database), "--by", "station" }, &text), 0);
    QCOMPARE(text.section(QLatin1Char('\n'), 0, 1),
             QStringLiteral("station  units  attempts  passed  already_current  failed  interrupted"
                            "  yield  first_pass_yield  final_yield  median_s"
                            "                                         failed_by_reason\n"
                            "line-1       3         5       3                0       2            0"
                            "  60.0%             33.3%       100.0%  identify 0.2, write 5.3, "
                            "restart 1.5, check 0.4  device_error 1, write_failed 1"));
}

void tst_RecordDb::reportByWhatALineAsks_data()
{
    // Each row has the grouping keys and the options that select records. Options are pairs of a
    // name and its value; the test reads them two at a time and also passes them on as they are.
    QTest::addColumn<QStringList>("by");
    QTest::addColumn<QStringList>("options");
    using Options = QStringList;
    QTest::newRow("by work order") << QStringList { "work-order" } << Options();
    // Units served more than once in a group: first-pass and final yield part.
    QTest::newRow("by station") << QStringList { "station" } << Options();
    QTest::newRow("by lot and operator") << QStringList { "lot", "operator" } << Options();
    // The keys are given in an order unlike that of the record's fields, so the columns and the
    // grouping have to follow the request.
    QTest::newRow("by every key") << QStringList { "operator", "lot", "work-order", "day",
                                                   "station" }
                                  << Options();
    QTest::newRow("one station up to the first day")
        << QStringList { "work-order" }
        << Options { "--station", "line-2", "--until", "2026-03-01" };
    QTest::newRow("one lot and operator from the second day")
        << QStringList { "day", "work-order" }
        << Options { "--lot", "L-2, \"B\"", "--operator", "Ana", "--since", "2026-03-02" };
    // The expected map is empty. The JSON then has no lines, while the CSV must still have its
    // header, since the test wants at least one row in the table.
    QTest::newRow("a work order no unit has")
        << QStringList { "station" } << Options { "--work-order", "WO-9" };
    // Taken as a value, never as SQL.
    QTest::newRow("a quote in the value")
        << QStringList { "station" } << Options { "--work-order", "WO-1' OR '1'='1" };
}

// The report's rows, as JSON and as CSV, are those counted here from the records themselves; a
// row per group, none for a selection without units.
void tst_RecordDb::reportByWhatALineAsks()
{
    QFETCH(QStringList, by);
    QFETCH(QStringList, options);
    const QString database = lineDatabase();
    QMap<QString, QString> selection;
    // Turns each pair into a condition by cutting the two hyphens off the name: --work-order with
    // WO-9 becomes work-order with WO-9, the form keyValue and expectedRows take.
    for (int at = 0; at + 1 < options.size(); at += 2)
        selection.insert(options.at(at).mid(2), options.at(at + 1));
    const QMap<QStringList, QJsonObject> expected = expectedRows(lineRecords(), by, selection);
    const QStringList arguments = QStringList { "report", "--record-db", m_server.url(database),
                                                "--by", by.join(QLatin1Char(',')) }
        + options;

    QString text;
    QCOMPARE(ask(arguments + QStringList { "--format", "json" }, &text), 0);
    QMap<QStringList, QJsonObject> rows;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject row = QJsonDocument::fromJson(line.toUtf8()).object();
        QStringList keys;
        for (const QString &key : by)
            keys << row.value(QString(key).replace(QLatin1Char('-'), QLatin1Char('_'))).toString();
        // Inserting a second row with the same keys would replace the first and hide it, so a
        // group told twice is caught before the insert.
        QVERIFY2(!rows.contains(keys), qPrintable(text));
        rows.insert(keys, row);
    }
    // Whole rows are compared, so a field too many or too few in the report fails as surely as a
    // wrong number.
    QCOMPARE(rows, expected);

    QCOMPARE(ask(arguments + QStringList { "--format", "csv" }, &text), 0);
    bool ok = false;
    const QList<QStringList> table = readCsv(text, &ok);
    QVERIFY2(ok && !table.isEmpty(), qPrintable(text));
    const QStringList header = table.constFirst();
    // The rows are built again from the CSV in the shape of the JSON ones, so that one expected
    // map checks both formats.
    rows.clear();
    for (const QStringList &cells : table.mid(1)) {
        QCOMPARE(cells.size(), header.size());
        QJsonObject row;
        QJsonObject reasons;
        QJsonObject medians;
        QStringList keys;
        for (int column = 0; column < header.size(); ++column) {
            const QString name = header.at(column);
            const QString cell = cells.at(column);
            // The grouping keys are the first columns, in the order asked for. The later branches
            // go by column name, and their order matters only after these are out of the way.
            if (column < by.size()) {
                // A control character stays escaped, as in every printed field.
                keys << QString(cell).replace(QStringLiteral("\\x1b"), QStringLiteral("\x1b"));
                row.insert(name, keys.constLast());
            } else if (name.endsWith(QLatin1String("yield_percent"))) {
                row.insert(name, cell.isEmpty() ? QJsonValue() : QJsonValue(cell.toDouble()));
            } else if (name.startsWith(QLatin1String("median_"))) {
                // Takes the phase out of the column's name: median_write_s loses its first seven
                // characters and its last two and leaves write. An empty cell is a phase the group
                // has no time for and is left out, as in the JSON.
                if (!cell.isEmpty())
                    medians.insert(name.mid(7).chopped(2), cell.toDouble());
            } else if (name.startsWith(QLatin1String("failed_"))) {
                // A reason's column is there for the whole table, so a row without that failure
                // has 0 in it, while its JSON leaves the reason out. The plain failed column has
                // no underscore after it and is read as a count below.
                if (cell != QLatin1String("0"))
                    reasons.insert(name.mid(7), cell.toInt());
            } else {
                row.insert(name, cell.toInt());
            }
        }
        row.insert(QStringLiteral("failed_by_reason"), reasons);
        row.insert(QStringLiteral("median_phase_s"), medians);
        rows.insert(keys, row);
    }
    QCOMPARE(rows, expected);
}

// history carries every field of every record of the unit, in each format; export writes every
// record as the station wrote it, as JSON lines and as the station's CSV.
void tst_RecordDb::historyAndExport()
{
    const QString database = lineDatabase();
    const QString url = m_server.url(database);
    QList<QJsonObject> unit;
    for (const QJsonObject &record : lineRecords()) {
        if (record.value(QStringLiteral("serial")) == QLatin1String("U-0"))
            unit << record;
    }
    // Records 0, 7 and 14. They are in order of time as well as of index, so they can be compared
    // with the history as they stand.
    QCOMPARE(unit.size(), 3);
    QString text;
    QCOMPARE(ask({ "history", "--record-db", url, "--format", "json", "U-0" }, &text), 0);
    QList<QJsonObject> told;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        told << QJsonDocument::fromJson(line.toUtf8()).object();
    QCOMPARE(told, unit);
    QVERIFY2(!text.contains(QChar(0x1b)) && text.contains(QStringLiteral("Bo\\u001b[2J")),
             qPrintable(text));

    QCOMPARE(ask({ "history", "--record-db", url, "--format", "csv", "U-0" }, &text), 0);
    bool ok = false;
    const QList<QStringList> table = readCsv(text, &ok);
    // The header and three records. ok alone would also be true for an empty text.
    QVERIFY2(ok && table.size() == 4, qPrintable(text));
    QCOMPARE(table.constFirst(), UnitRecord::csv_header());
    const int lot = int(table.constFirst().indexOf(QStringLiteral("lot")));
    const int slot = int(table.constFirst().indexOf(QStringLiteral("slot")));
    QCOMPARE(table.at(1).at(lot), unit.constFirst().value(QStringLiteral("lot")).toString());
    QCOMPARE(table.at(1).at(slot), QStringLiteral("slot 1"));

    QCOMPARE(ask({ "history", "--record-db", url, "U-0" }, &text), 0);
    QVERIFY2(!text.contains(QChar(0x1b)), qPrintable(text));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Values of record 0, with its escape character shown as text, and of record 7, which has work
    // order 7 % 3 + 1 = 2 and, as 7 % 4 is 3, the second lot.
    for (const QString &line :
         { "work_order        WO-1", "lot               L-1", "operator          Bo\\x1b[2J",
           "slot              slot 1", "work_order        WO-2", "lot               L-2, \"B\"" })
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\n\n") + text));

    QStringList written;
    QStringList station_csv { QString::fromUtf8(csv_line(UnitRecord::csv_header())) };
    for (const QJsonObject &record : lineRecords()) {
        written << QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
        UnitRecord read;
        // The expected CSV goes through the record type and line writer from the program's own
        // sources, so this checks that export agrees with them, not that they are right in
        // themselves.
        QVERIFY(UnitRecord::from_json(record, &read));
        QStringList fields = read.csv_fields();
        // The line's operator with an escape character is in these records; without this step the
        // expected lines would hold it raw.
        for (QString &field : fields)
            field = record_report::escaped(field);
        station_csv << QString::fromUtf8(csv_line(fields));
    }
    QCOMPARE(ask({ "export", "--record-db", url }, &text), 0);
    QStringList exported = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Sorted on both sides, so the test does not depend on the order in which export writes the
    // records.
    QCOMPARE(sorted(exported), sorted(written));
    QCOMPARE(ask({ "export", "--record-db", url, "--format", "csv" }, &text), 0);
    // The split takes the line ends away, and they are put back below because csv_line includes
    // them. This works while no field of the line's records has a line break in it.
    exported = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (QString &line : exported)
        line += QStringLiteral("\r\n");
    // The header is checked by itself before the sort, which would otherwise let it stand
    // anywhere.
    QCOMPARE(exported.constFirst(), station_csv.constFirst());
    QCOMPARE(sorted(exported.mid(1)), sorted(station_csv.mid(1)));
    QCOMPARE(ask({ "export", "--record-db", url, "--since", "2026-03-02" }, &text), 0);
    // Records 9 to 17 are those of the second day, one line each, and JSON lines are the default
    // format.
    QCOMPARE(text.count(QLatin1Char('\n')), 9);
}

// An export larger than a page has every record once.
void tst_RecordDb::exportPageByPage()
{
    const QString database = QStringLiteral("paged");
    // One record stored in the usual way creates the tables and is the pattern for the copies.
    store(database, { crafted("line-1", "P-0", "2026-03-01", 0, "done") });
    bool ok = false;
    // Inserts 4500 copies of that row, each with a new id in the column and in the JSON alike,
    // since export is read by the latter. All the copies have the same end time, so going from
    // page to page by time alone would lose or repeat records.
    m_server.query(
        database,
        QStringLiteral(
            "INSERT INTO velkora.units (record_id, serial, station, start_time, end_time,"
            " result, outcome, record)"
            " SELECT id, serial, station, start_time, end_time, result, outcome,"
            "  jsonb_set(record, '{record_id}', to_jsonb(id::text))"
            " FROM (SELECT gen_random_uuid() AS id, u.* FROM velkora.units u,"
            "  generate_series(1, 4500)) AS copies"),
        &ok);
    QVERIFY(ok);
    QString text;
    QCOMPARE(ask({ "export", "--record-db", m_server.url(database) }, &text), 0);
    QStringList ids;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        ids << QJsonDocument::fromJson(line.toUtf8())
                   .object()
                   .value(QStringLiteral("record_id"))
                   .toString();
    // The 4500 copies and the first record. The count shows a loss or a repeat briefly; the
    // comparison of the ids then shows that each of them is there.
    QCOMPARE(ids.size(), 4501);
    QCOMPARE(sorted(ids), storedIds(database));
}

// The yield page, rendered by Debian's headless Chromium: it fetches nothing, it loads, and its
// bars, Pareto chart, hours and table show the database's numbers (asked here in SQL of the
// test's own). A screenshot stays in the build tree (docs/yield-page.png is a copy).
void tst_RecordDb::yieldPage()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        QSKIP("Debian's chromium is not installed (scripts/setup.sh installs it): the yield "
              "page cannot be rendered");
    const QString database = lineDatabase();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("yield.html"));
    QString text;
    QCOMPARE(ask({ "report", "--record-db", m_server.url(database), "--by", "work-order", "--html",
                   path },
                 &text),
             0);
    // The page goes to the file, and nothing is printed beside it, not even on the error stream,
    // which ask would have appended.
    QCOMPARE(text, QString());
    const QString page = QString::fromUtf8(read_file(path));
    // Tags, attributes and style rules that would make a browser load something. Checked in the
    // file itself, before the browser has built its own document from it.
    const QRegularExpression fetching(
        QStringLiteral("<script|<link|<img|<iframe|\\b(src|href)\\s*=|url\\(|@import"),
        QRegularExpression::CaseInsensitiveOption);
    QVERIFY2(!fetching.match(page).hasMatch(), qPrintable(fetching.match(page).captured()));
    QVERIFY(
        page.contains(QStringLiteral("content=\"default-src 'none'; style-src 'unsafe-inline'\"")));

    // Runs the browser on the page with a new profile, so no state is carried from one run to the
    // next. out is written only if the browser ended in time; the return value also needs a normal
    // end with status 0.
    const auto browse = [&](const QStringList &arguments, QByteArray *out) {
        QTemporaryDir profile;
        QProcess browser;
        browser.setProgram(chromium);
        browser.setArguments(QStringList { "--headless", "--no-sandbox", "--disable-gpu",
                                           "--disable-quic", "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update", "--disable-sync",
                                           "--user-data-dir=" + profile.path() }
                                 + arguments
                             << QUrl::fromLocalFile(path).toString());
        browser.start();
        if (!browser.waitForFinished(60000)) {
            // The browser is ended and waited for before the temporary profile it uses is removed
            // on return.
            browser.kill();
            browser.waitForFinished(5000);
            return false;
        }
        *out = browser.readAllStandardOutput();
        return browser.exitStatus() == QProcess::NormalExit && browser.exitCode() == 0;
    };
    QByteArray dom;
    QVERIFY2(browse({ "--dump-dom" }, &dom), dom.constData());
    const QString shown = QString::fromUtf8(dom);
    QVERIFY2(shown.contains(QStringLiteral("</table>")), qPrintable(shown));

    // Maps the first group of each match to the second. If the pattern took a third group, the
    // number drawn beside the bar, it must equal the second; otherwise the entry is left out and
    // the comparison with the database fails.
    const auto found = [&shown](const QString &pattern) {
        QMap<QString, QString> values;
        auto it = QRegularExpression(pattern).globalMatch(shown);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            // The number drawn is the one in the data.
            if (match.lastCapturedIndex() < 3 || match.captured(2) == match.captured(3))
                values.insert(match.captured(1), match.captured(2));
        }
        return values;
    };
    // The same shape from the database: the first column is the key, and the rest, still joined by
    // bars, is the value.
    const auto asked = [&](const QString &sql) {
        QMap<QString, QString> values;
        for (const QString &row : m_server.query(database, sql))
            values.insert(row.section(QLatin1Char('|'), 0, 0), row.section(QLatin1Char('|'), 1));
        return values;
    };
    const QString utc = QStringLiteral("end_time AT TIME ZONE 'UTC'");
    // Interrupted records are stored with the result FAIL, so the outcome has to be excluded by
    // name.
    const QString failed = QStringLiteral("result = 'FAIL' AND outcome <> 'interrupted'");
    // A unit is its serial number with its product: a unit served twice counts once.
    const QString unit = QStringLiteral(
        "count(DISTINCT CASE WHEN serial <> '' THEN coalesce(record->>'otp_product', '') || '/' "
        "|| serial ELSE record_id::text END)");
    // Each bar per day and work order (the --by key) tells its yield and units, as drawn.
    QMap<QString, QString> bars;
    auto bar = QRegularExpression(
                   QStringLiteral("<g class=\"bar\" data-day=\"([^\"]*)\" data-group=\"([^\"]*)\" "
                                  "data-yield=\"([^\"]*)\" data-units=\"([^\"]*)\">.*?>([^<>]*)"
                                  "</text></g>"))
                   .globalMatch(shown);
    while (bar.hasNext()) {
        const QRegularExpressionMatch match = bar.next();
        // The text drawn in the bar has to repeat the bar's data, in the form 0.0% of 3. A bar
        // where the two differ is not added and is then absent from the comparison.
        const QString drawn = QStringLiteral("%1 of %2").arg(match.captured(3), match.captured(4));
        if (match.captured(5) == drawn)
            bars.insert(match.captured(1) + QLatin1Char(' ') + match.captured(2),
                        match.captured(3) + QLatin1Char('|') + match.captured(4));
    }
    // Work order WO-3 on the first day is records 2, 5 and 8: all failed, three serials, so
    // 0.0%|3. nullif turns a group with nothing judged into null, shown as a dash, instead of a
    // division by zero.
    QCOMPARE(
        bars,
        asked(QStringLiteral("SELECT to_char(%1, 'YYYY-MM-DD') || ' ' || (record->>'work_order'),"
                             " coalesce(to_char(100.0 * count(*) FILTER (WHERE outcome = 'done')"
                             " / nullif(count(*) FILTER (WHERE outcome = 'done' OR %2), 0),"
                             " 'FM990.0') || '%', '-') || '|' || %3 FROM velkora.units"
                             " GROUP BY 1")
                  .arg(utc, failed, unit)));
    QCOMPARE(found(QStringLiteral("<g class=\"reason\" data-reason=\"([^\"]*)\" "
                                  "data-count=\"([^\"]*)\".*?class=\"value\"[^>]*>([^<]*)<")),
             asked(QStringLiteral("SELECT outcome, count(*) FROM velkora.units WHERE %1"
                                  " GROUP BY 1")
                       .arg(failed)));
    // Each hour's bar is a station's units in that hour, on average over the days and stations
    // that served in it: not a sum over them.
    QMap<QString, QString> hours
        = found(QStringLiteral("<g class=\"hour\" data-hour=\"([^\"]*)\" "
                               "data-rate=\"([^\"]*)\">.*?(?:class=\"value\"[^>]*>"
                               "([^<]*)<|</g>)"));
    // The page draws all 24 hours, while the SQL returns rows only for hours that had units. The
    // empty hours are therefore counted first and then removed from the map.
    QCOMPARE(hours.size(), 24);
    for (auto it = hours.begin(); it != hours.end();)
        it = it.value() == QLatin1String("0.0") ? hours.erase(it) : it + 1;
    // Hour 08 has records 0 and 6 on the first day, two units, and record 12 on the second, one
    // unit, all at line-1. The average is 1.5, where a sum would say 3.
    QCOMPARE(hours,
             asked(QStringLiteral("SELECT hour, to_char(round(avg(units), 1), 'FM990.0') FROM"
                                  " (SELECT to_char(%1, 'HH24') AS hour, (%1)::date, station, %2"
                                  " AS units FROM velkora.units GROUP BY 1, 2, 3) AS served"
                                  " GROUP BY 1")
                       .arg(utc, unit)));
    QVERIFY2(shown.contains(QStringLiteral("<h2>Yield per day and work-order</h2>")),
             qPrintable(shown));

    // The table is the report's.
    QCOMPARE(ask({ "report", "--record-db", m_server.url(database), "--by", "work-order" }, &text),
             0);
    // The text report is cut wherever two or more spaces stand together, so that names with single
    // spaces in them stay whole and each line compares with a row of the table.
    QStringList reported;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        reported
            << line.split(QRegularExpression(QStringLiteral("\\s{2,}"))).join(QLatin1Char('|'));
    QStringList tabled;
    auto row = QRegularExpression(QStringLiteral("<tr>(.*?)</tr>")).globalMatch(shown);
    while (row.hasNext()) {
        QStringList cells;
        auto cell = QRegularExpression(QStringLiteral("<t[hd][^>]*>([^<]*)</t[hd]>"))
                        .globalMatch(row.next().captured(1));
        while (cell.hasNext())
            cells << cell.next().captured(1);
        // The text report ends a line at its last value, so empty cells at the end of a table row
        // are dropped to match it.
        while (!cells.isEmpty() && cells.constLast().isEmpty())
            cells.removeLast();
        tabled << cells.join(QLatin1Char('|'));
    }
    QCOMPARE(tabled, reported);

    const QString screenshot = QStringLiteral(TEST_BINARY_DIR "/yield-page.png");
    // A picture left by an earlier run would otherwise pass the check below.
    QFile::remove(screenshot);
    QByteArray ignored;
    QVERIFY(browse({ "--screenshot=" + screenshot, "--window-size=1000,1500", "--hide-scrollbars" },
                   &ignored));
    // An image that is absent or cannot be read has width 0; a good one has the width of the
    // window asked for.
    QVERIFY2(QImage(screenshot).width() == 1000, qPrintable(screenshot));
}

void tst_RecordDb::databaseAway_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("message");
    // Two ways to fail: a server that answers and refuses, and a socket directory with no server
    // in it. The empty password in the second row means that the password file is used.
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
    // The database is not created in this test. The server checks the password before it looks for
    // the database, so the first row fails on the password.
    const QString database = QStringLiteral("unused");
    FlashRun run;
    prepare(run);
    // PGPASSWORD goes before the password file that prepare has set.
    if (!password.isEmpty())
        run.setEnv(QStringLiteral("PGPASSWORD"), password);
    // A host that is a path makes the client look for a Unix socket in that directory. The run's
    // own directory has none, which gives the system's message about no such file.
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
    // Told once, although the database stays away for the whole run.
    QCOMPARE(errors.count(QStringLiteral(" away: ")), 1);
    QVERIFY2(
        errors.contains(QStringLiteral("1 record(s) not stored yet; the next start sends them")),
        qPrintable(errors));
    // The password must not show up in what the station says. The second condition is needed
    // because every string contains the empty one.
    QVERIFY2(!errors.contains(password) || password.isEmpty(), qPrintable(errors));

    QString text;
    FlashRun asking;
    prepare(asking);
    if (!password.isEmpty())
        asking.setEnv(QStringLiteral("PGPASSWORD"), password);
    // Status 16 is for a database that cannot be reached, apart from the 0 that report gives when
    // it finds no units.
    QCOMPARE(asking.run({ "report", "--record-db", url }, 30000), 16);
    QVERIFY2(asking.errorText().contains(QStringLiteral("cannot reach the record database: ")),
             qPrintable(asking.errorText()));
    QVERIFY2(asking.errorText().contains(message), qPrintable(asking.errorText()));
}

// A database whose layout clashes with the station's (its objects there, its version table
// gone) makes the server answer with notices at every creation; they go to the log, never to
// the error stream between the operator's lines.
void tst_RecordDb::serverNoticesOnlyInTheLog()
{
    const QString database = QStringLiteral("notices");
    QVERIFY2(m_server.createDatabase(database), qPrintable(m_server.problem()));
    bool ok = false;
    // The schema exists before the station's first start, owned by the role station so that the
    // tables can still be created in it. Creating it again is what the server answers with a
    // notice.
    m_server.query(database, QStringLiteral("CREATE SCHEMA velkora AUTHORIZATION station"), &ok);
    QVERIFY(ok);
    // First without -v, where no notice may be seen, then with it, where one must be. Without the
    // second pass the first would prove little, since the server might not have sent any.
    for (const bool verbose : { false, true }) {
        FlashRun run;
        prepare(run);
        QVERIFY(run.prepareDevices({ a }));
        QStringList arguments = stationArguments(run, database, QStringLiteral("line-1"));
        if (verbose)
            arguments << "-v";
        QVERIFY(run.start(arguments));
        // Both passes use one database, and each serves one unit from a new run: one row after the
        // first pass, two after the second.
        VERIFY_RUN(waitForRows(run, database, verbose ? 2 : 1), run, run.errorText());
        run.sendSignal(SIGTERM);
        VERIFY_RUN(run.waitForEnd(30000), run, QString());
        const QString problem = run.cleanEndProblem(0);
        VERIFY_RUN(problem.isEmpty(), run, problem);
        const QString errors = run.errorText();
        if (verbose)
            QVERIFY2(errors.contains(QStringLiteral("Record database says: NOTICE: ")),
                     qPrintable(errors));
        else
            QVERIFY2(!errors.contains(QStringLiteral("NOTICE")), qPrintable(errors));
        // The layout is made again at the next start, each statement answered by a notice.
        m_server.query(database, QStringLiteral("DROP TABLE velkora.schema_version"));
    }
}

// Runs the tests without a graphical application, so no display is needed. QImage, used to check
// the screenshot, works without one.
QTEST_GUILESS_MAIN(tst_RecordDb)
#include "tst_recorddb.moc"
