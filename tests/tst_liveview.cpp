// velkora-flash --station's live view: the totals it counts, and the table it keeps in place on
// a terminal (a pseudo-terminal here) below the units' lines; on a pipe or with --json, no
// escape sequence at all.

#include "engine/stopflag.h"
#include "flash/liveview.h"
#include "flash/stepreporter.h"
#include "flash/unitflow.h"
#include "flashrun.h"
#include "records/recordfile.h"
#include "records/unitrecord.h"
#include "support/pseudoterminal.h"
#include "support/terminalscreen.h"
#include "window/resources.h"

#include <QtTest>

#include <csignal>
#include <functional>

Q_DECLARE_METATYPE(Station::Tally)

namespace {

const QString a = QStringLiteral("3276375E3231");
const QString b = QStringLiteral("336032683536");
// An odd serial number, which cannot name its device to the tool (a comma splits -S).
const QString odd = QStringLiteral("AB,CD");
// A serial number that would colour the terminal: its device cannot be read and is no unit.
const QString escaping = QStringLiteral("AB\x1b[31mCD");

bool anyMatches(const QStringList &lines, const QString &pattern)
{
    return !lines.filter(QRegularExpression(pattern)).isEmpty();
}

// Ends a station as a termination signal does, reading its terminal meanwhile (a terminal nobody
// reads blocks the program's writes): what is wrong with its end, empty when it ended cleanly.
QString endProblem(FlashRun &run, const std::function<void()> &read)
{
    run.sendSignal(SIGTERM);
    run.waitFor(
        [&] {
            read();
            return !run.running();
        },
        30000);
    if (!run.waitForEnd(30000))
        return QStringLiteral("the station did not end within 30 s of SIGTERM");
    return run.cleanEndProblem(0);
}

// A view fed as a station feeds it, without devices: slot N's unit is at the port "1-2.N".
class FedView {
public:
    explicit FedView(bool long_labels = false)
        : m_view(m_reporter, [long_labels](const QString &port) {
              return long_labels ? QStringLiteral("fixture %1 by the window").arg(port) : port;
          })
    {
        m_view.follow(m_station);
    }
    static QString port(int slot) { return QStringLiteral("1-2.%1").arg(slot); }
    static QString serial(int slot)
    {
        return QStringLiteral("33603268%1").arg(slot, 4, 10, QLatin1Char('0'));
    }
    void waiting(int slot) { emit m_station.unit_waiting(port(slot), serial(slot)); }
    void phase(int slot, const QString &phase, int percent = -1)
    {
        emit m_station.unit_phase(port(slot), phase, percent);
    }
    void served(int slot, Outcome outcome)
    {
        UnitRecord record;
        record.port_path = port(slot);
        record.serial = serial(slot);
        record.outcome = outcome;
        record.start = QDateTime::currentDateTimeUtc();
        record.end = record.start.addMSecs(7400);
        emit m_station.unit_served(record);
        ++m_tally[outcome];
        emit m_station.tally_changed(m_tally);
    }
    void blocked(const QString &error, const QStringList &ports)
    {
        emit m_station.records_blocked(error, ports);
    }
    QStringList lines(const QSize &terminal) const
    {
        return m_view.text(terminal).split(QLatin1Char('\n'));
    }
    LiveView &view() { return m_view; }

private:
    FlowSettings m_settings;
    StepReporter m_reporter { StepReporter::Style::outcomes };
    StopFlag m_stop;
    RecordFile m_records;
    Station::Tally m_tally;
    Station m_station { m_settings, 24, m_reporter, m_stop, m_records };
    LiveView m_view;
};

} // namespace

class tst_LiveView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void totals_data();
    void totals();
    void unitsAndAttempts_data();
    void unitsAndAttempts();
    void fitsTheTerminal_data();
    void fitsTheTerminal();
    void recordsThatCannotBeWritten();
    void keysReachEverySlot();
    void stationOutput_data();
    void stationOutput();
    void manySlotsFollowTheirUnits();
    void fullRecordDiskIsTold();
    void recordDatabaseLine();
    void keysSteerTheSlots();
};

void tst_LiveView::initTestCase()
{
    init_resources();
    QVERIFY2(QFile::exists(FlashRun::flashPath()), qPrintable(FlashRun::flashPath()));
}

void tst_LiveView::totals_data()
{
    QTest::addColumn<Station::Tally>("tally");
    QTest::addColumn<qint64>("served_ms");
    QTest::addColumn<qint64>("running_ms");
    QTest::addColumn<QString>("text");
    // No figure is made up before a unit has ended, however long units were served.
    QTest::newRow("no unit yet")
        << Station::Tally {} << qint64(6000) << qint64(60000)
        << "passed 0, already current 0, failed 0, yield -, - units/h, running 1:00";
    QTest::newRow("only interrupted")
        << Station::Tally { { Outcome::interrupted, 1 } } << qint64(6000) << qint64(6000)
        << "passed 0, already current 0, failed 0, interrupted 1, yield -, - units/h, "
           "running 0:06";
    // Over the time units were served, not since the start: an idle hour does not halve it.
    QTest::newRow("already current apart")
        << Station::Tally { { Outcome::done, 3 },
                            { Outcome::already_current, 2 },
                            { Outcome::write_failed, 1 } }
        << qint64(1800000) << qint64(3600000)
        << "passed 3, already current 2, failed 1 (write_failed 1), yield 75.0%, 12.0 units/h, "
           "running 1:00:00";
    QTest::newRow("failed by reason, interrupted apart")
        << Station::Tally { { Outcome::done, 1 },
                            { Outcome::write_failed, 2 },
                            { Outcome::not_back, 1 },
                            { Outcome::record_failed, 1 },
                            { Outcome::interrupted, 2 } }
        << qint64(1800000) << qint64(1800000)
        << "passed 1, already current 0, failed 4 (write_failed 2, not_back 1, record_failed 1), "
           "interrupted 2, yield 20.0%, 10.0 units/h, running 30:00";
    QTest::newRow("only already current")
        << Station::Tally { { Outcome::already_current, 4 } } << qint64(3600000)
        << qint64(7200000 + 61000)
        << "passed 0, already current 4, failed 0, yield -, 4.0 units/h, running 2:01:01";
    // The first units of a shift, ended within seconds, would read as thousands an hour.
    QTest::newRow("too early for a rate")
        << Station::Tally { { Outcome::done, 2 }, { Outcome::write_failed, 1 } } << qint64(2)
        << qint64(900)
        << "passed 2, already current 0, failed 1 (write_failed 1), yield 66.7%, - units/h, "
           "running 0:00";
    // Units with an outcome but no service (a device that cannot be opened) make no figure.
    QTest::newRow("no time served")
        << Station::Tally { { Outcome::access_denied, 2 } } << qint64(0) << qint64(7200000 + 61000)
        << "passed 0, already current 0, failed 2 (access_denied 2), yield 0.0%, - units/h, "
           "running 2:01:01";
}

void tst_LiveView::totals()
{
    QFETCH(Station::Tally, tally);
    QFETCH(qint64, served_ms);
    QFETCH(qint64, running_ms);
    QFETCH(QString, text);
    QCOMPARE(LiveView::totals_text(tally, served_ms, running_ms), text);
}

// Attempts as "SERIAL PRODUCT OUTCOME" (product -1: the OTP was not read), in the order they
// ended: the units, and the totals line that shows them.
void tst_LiveView::unitsAndAttempts_data()
{
    QTest::addColumn<QStringList>("attempts");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QStringList() << "0 units, 0 attempts: first pass -, final -";
    QTest::newRow("two retried, one at once")
        << QStringList { "A 132 write_failed", "B 132 not_back", "C 132 done", "A 132 done",
                         "B 132 already_current" }
        << "3 units, 5 attempts: first pass 33.3%, final 100.0%";
    QTest::newRow("the OTP read failed at first")
        << QStringList { "A -1 device_error", "A 132 done" }
        << "1 unit, 2 attempts: first pass 0.0%, final 100.0%";
    QTest::newRow("the OTP read failed at last")
        << QStringList { "A 132 done", "A -1 device_error" }
        << "1 unit, 2 attempts: first pass 100.0%, final 0.0%";
    QTest::newRow("same serial, another product")
        << QStringList { "A 43 wrong_product", "A 132 done" }
        << "2 units, 2 attempts: first pass 50.0%, final 50.0%";
    QTest::newRow("no serial number: each its own")
        << QStringList { "- 132 write_failed", "- 132 done", "UNKNOWN 132 done" }
        << "3 units, 3 attempts: first pass 66.7%, final 66.7%";
    QTest::newRow("interrupted is not judged")
        << QStringList { "A 132 interrupted", "A 132 done", "B 132 interrupted" }
        << "2 units, 3 attempts: first pass 100.0%, final 100.0%";
}

void tst_LiveView::unitsAndAttempts()
{
    QFETCH(QStringList, attempts);
    QFETCH(QString, text);
    UnitTally units;
    Station::Tally tally;
    for (const QString &attempt : attempts) {
        const QStringList words = attempt.split(QLatin1Char(' '));
        UnitRecord record;
        record.serial = words.at(0) == QLatin1String("-") ? QString() : words.at(0);
        record.otp_product_type = words.at(1).toInt();
        bool known = false;
        for (int value = int(Outcome::done); value <= int(Outcome::downgrade_refused); ++value) {
            if (name_of(Outcome(value)) == words.at(2)) {
                record.outcome = Outcome(value);
                known = true;
            }
        }
        QVERIFY2(known, qPrintable(attempt));
        units.add(record);
        ++tally[record.outcome];
    }
    QCOMPARE(units.attempts(), attempts.size());
    QCOMPARE(units.text(), text);
    if (units.units() > 0)
        QVERIFY(LiveView::totals_text(tally, 60000, 60000, units)
                    .contains(QStringLiteral(", ") + text + QStringLiteral(", ")));
}

void tst_LiveView::fitsTheTerminal_data()
{
    QTest::addColumn<int>("units");
    QTest::addColumn<QSize>("terminal");
    QTest::addColumn<int>("passed");
    QTest::addColumn<bool>("long_labels");
    QTest::addColumn<QString>("header");
    QTest::newRow("4 slots, 80x24")
        << 4 << QSize(80, 24) << 1 << false << "# slot  state  serial  last result  phase  % time";
    QTest::newRow("4 long labels, 80x24")
        << 4 << QSize(80, 24) << 1 << true << "# slot state serial last result phase % time";
    QTest::newRow("4 long labels, 160x40")
        << 4 << QSize(160, 40) << 1 << true << "# slot port state serial last result phase % time";
    QTest::newRow("24 slots, 80x60")
        << 24 << QSize(80, 60) << 4 << false << "# slot state serial last result phase % time";
    // Taller than the screen: the units that passed fold into a line, or the rows take turns.
    QTest::newRow("24 slots, 80x24, most passed")
        << 24 << QSize(80, 24) << 16 << false << "# slot state serial last result phase % time";
    QTest::newRow("24 slots, 80x24, none passed")
        << 24 << QSize(80, 24) << 0 << false << "# slot state serial last result phase % time";
}

// Slots whose units passed, failed, are being written or wait, on terminals of several sizes:
// no line is cut, none is lost below the screen, the header is there once, and every slot's
// outcome and the yield are shown (the rows taking turns where they must).
void tst_LiveView::fitsTheTerminal()
{
    QFETCH(int, units);
    QFETCH(QSize, terminal);
    QFETCH(int, passed);
    QFETCH(bool, long_labels);
    QFETCH(QString, header);
    FedView fed(long_labels);
    for (int slot = 1; slot <= units; ++slot) {
        fed.waiting(slot);
        if (slot <= passed) {
            fed.served(slot, Outcome::done);
        } else if (slot % 3 == 0) {
            fed.served(slot, Outcome::read_back_differs);
        } else if (slot % 3 == 1) {
            fed.phase(slot, QStringLiteral("writing"), 45);
        }
    }
    const QStringList lines = fed.lines(terminal);
    const QString shown = lines.join(QLatin1Char('\n'));
    QVERIFY2(lines.size() <= terminal.height() - 1, qPrintable(shown));
    for (const QString &line : lines)
        QVERIFY2(line.size() <= terminal.width() - 3, qPrintable(line));
    const QStringList headers = lines.filter(QRegularExpression(QStringLiteral("^# ")));
    QCOMPARE(headers.size(), 1);
    QCOMPARE(headers.constFirst().simplified(), header.simplified());
    QVERIFY2(anyMatches(lines, QStringLiteral("yield \\d+\\.\\d%")), qPrintable(shown));
    const bool turns = anyMatches(lines, QStringLiteral("^rows \\d+-\\d+ of \\d+ shown"));
    const QStringList folded
        = lines.filter(QRegularExpression(QStringLiteral("^passed, to unplug: ")));
    for (int slot = 1; slot <= units; ++slot) {
        const QString begin = QStringLiteral("^%1 .*%2 ").arg(slot).arg(FedView::serial(slot));
        const QString outcome = slot <= passed ? QStringLiteral("PASS done( 7\\.4 s)? +finished$")
            : slot % 3 == 0 ? QStringLiteral("FAIL read_back_differs( 7\\.4 s)? +finished$")
            : slot % 3 == 1 ? QStringLiteral("- +writing +45% +0:00$")
                            : QStringLiteral("- +waiting$");
        if (anyMatches(lines, begin + QStringLiteral(".*") + outcome))
            continue;
        const bool in_fold = slot <= passed && folded.size() == 1;
        QVERIFY2(in_fold || turns, qPrintable(QString::number(slot) + QLatin1Char('\n') + shown));
    }
    if (passed > 0 && !folded.isEmpty())
        QCOMPARE(folded.constFirst(), QStringLiteral("passed, to unplug: 1-%1").arg(passed));
}

// Records that cannot be written are told first, above the table, and the slots whose units
// wait for them say so; once records can be written again, the view is as before.
void tst_LiveView::recordsThatCannotBeWritten()
{
    FedView fed;
    fed.waiting(1);
    fed.served(1, Outcome::done);
    fed.waiting(2);
    fed.waiting(3);
    fed.served(3, Outcome::write_failed);
    const QString error = QStringLiteral("/srv/records.jsonl: No space left on device");
    fed.blocked(error, { FedView::port(1) });
    QStringList lines = fed.lines(QSize(120, 24));
    QCOMPARE(lines.constFirst(),
             QStringLiteral("not serving: the record file cannot be written: ") + error);
    // A long reason is wrapped, not cut.
    lines = fed.lines(QSize(40, 24));
    QCOMPARE(lines.mid(0, 3),
             QStringList({ "not serving: the record file cannot",
                           "  be written: /srv/records.jsonl: No", "  space left on device" }));
    lines = fed.lines(QSize(80, 24));
    QVERIFY2(
        anyMatches(lines, QStringLiteral("^1 .* PASS done( 7\\.4 s)? +waiting for the record$")),
        qPrintable(lines.join('\n')));
    QVERIFY2(anyMatches(lines, QStringLiteral("^2 .* - +waiting for the record$")),
             qPrintable(lines.join('\n')));
    QVERIFY2(anyMatches(lines, QStringLiteral("^3 .* FAIL write_failed( 7\\.4 s)? +finished$")),
             qPrintable(lines.join('\n')));

    fed.blocked(QString(), {});
    lines = fed.lines(QSize(80, 24));
    QVERIFY(!anyMatches(lines, QStringLiteral("not serving|waiting for the record")));
    QVERIFY(anyMatches(lines, QStringLiteral("^2 .* - +waiting$")));
}

// From ten slots on, a slot's number is typed digit by digit: the number ends at Enter, at a
// key that acts on it, or at a digit no further slot begins with.
void tst_LiveView::keysReachEverySlot()
{
    FedView fed;
    for (int slot = 1; slot <= 12; ++slot)
        fed.waiting(slot);
    fed.view().take_keys();
    QSignalSpy commands(&fed.view(), &LiveView::command);
    const auto typed = [&fed](const QStringList &keys) {
        for (const QString &key : keys)
            fed.view().key(key);
    };
    QVERIFY(anyMatches(fed.lines(QSize(80, 24)),
                       QStringLiteral("^keys: 1-12 choose a slot \\(none chosen\\)")));
    typed({ "1" });
    QVERIFY(anyMatches(fed.lines(QSize(80, 24)),
                       QStringLiteral("^keys: 1-12 choose a slot \\(typed 1, Enter to choose\\)")));
    typed({ "2", "p" });
    typed({ "1", "\r", "o" });
    typed({ "1", "1", "p" });
    typed({ "0", "9", "p" });
    typed({ "1", "r" });
    QStringList told;
    for (const QList<QVariant> &command : qAsConst(commands))
        told << command.constFirst().toString();
    QCOMPARE(
        told,
        QStringList({ "pause 1-2.12", "out 1-2.1", "pause 1-2.11", "pause 1-2.9", "retry 1-2.1" }));
    QVERIFY(anyMatches(fed.lines(QSize(80, 24)), QStringLiteral("^>1 ")));
}

void tst_LiveView::stationOutput_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("terminal") << true << QStringList();
    QTest::newRow("terminal, --json") << true << QStringList { "--json" };
    QTest::newRow("file") << false << QStringList();
}

// Three units (upgraded, another product, already current with an odd serial number) and a
// device that cannot be read, served while standard output is a terminal, with --json, or a
// file: the live view on the terminal alone, with every unit's phase and the totals, and the
// units' lines kept above it.
void tst_LiveView::stationOutput()
{
    QFETCH(bool, terminal);
    QFETCH(QStringList, options);
    const bool live = terminal && options.isEmpty();
    FlashRun run;
    PseudoTerminal pty(160, 40);
    QVERIFY(pty.isOpen());
    QVERIFY(run.prepareDevices({ a, b, odd, escaping }));
    QCOMPARE(run.device(2, QStringLiteral("write-otp @otp_43")), 0);
    QCOMPARE(run.device(3, QStringLiteral("write-flash @fw_current")), 0);
    if (terminal)
        run.setOutputPath(pty.devicePath());
    const QString records = run.filePath(QStringLiteral("records.jsonl"));
    // The fixture's label names the first slot; the others keep their ports.
    const QString slot_file = run.filePath(QStringLiteral("slots.txt"));
    QVERIFY(write_file(slot_file, "1-2.1 left A\n"));
    QVERIFY(run.start(QStringList { "--station", "--record", records, "--slot-names", slot_file }
                      + options));
    VERIFY_RUN(run.waitFor(
                   [&] {
                       pty.read();
                       return run.records(QStringLiteral("records.jsonl")).size() >= 3;
                   },
                   60000),
               run, QString::fromUtf8(pty.read()));
    const QString problem = endProblem(run, [&] { pty.read(); });
    VERIFY_RUN(problem.isEmpty(), run, problem);
    const QByteArray bytes
        = terminal ? pty.read() : read_file(run.filePath(QStringLiteral("stdout.txt")));
    const QString text = QString::fromUtf8(bytes);

    // The device's escape sequence never reaches the terminal as it is.
    QVERIFY(!bytes.contains("\x1b[31m"));
    if (!live) {
        QVERIFY2(!bytes.contains('\x1b'), qPrintable(text));
        int results = 0;
        for (const QString &line :
             text.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts)) {
            if (options.contains(QStringLiteral("--json"))) {
                const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
                QVERIFY2(!object.isEmpty(), qPrintable(line));
                results += object.value(QStringLiteral("step")) == QStringLiteral("result");
            } else {
                results += line.startsWith(QStringLiteral("PASS "))
                    || line.startsWith(QStringLiteral("FAIL "));
            }
        }
        QCOMPARE(results, 3);
        return;
    }

    TerminalScreen screen;
    screen.feed(bytes);
    const QStringList lines = screen.lines();
    const QString shown = lines.join(QLatin1Char('\n'));
    // The units' lines stay as history above the table's last look, which is there once, and
    // the closing summary comes last.
    const int header = screen.find(
        QStringLiteral("^# +slot +port +state +serial +last result +phase +% +time$"));
    VERIFY_RUN(header > 0 && screen.find(QStringLiteral("^# +slot "), header + 1) < 0, run, shown);
    QCOMPARE(lines.mid(0, header)
                 .filter(QRegularExpression(QStringLiteral("^(PASS|FAIL) (left A|1-2\\.)")))
                 .size(),
             3);
    QVERIFY2(lines.constLast().startsWith(QStringLiteral("station ")), qPrintable(shown));
    QVERIFY2(lines.constLast().contains(
                 QStringLiteral("stopped: 1 passed, 1 already current, 1 failed")),
             qPrintable(shown));
    const QStringList table = lines.mid(header);
    const QStringList expected_rows = {
        QStringLiteral("^1 +left A +1-2\\.1 +ready +%1 +PASS done \\d+\\.\\d s +finished$").arg(a),
        QStringLiteral(
            "^2 +1-2\\.2 +1-2\\.2 +ready +%1 +FAIL wrong_product \\d+\\.\\d s +finished$")
            .arg(b),
        QStringLiteral("^3 +1-2\\.3 +1-2\\.3 +ready +AB,CD +PASS already_current "
                       "\\d+\\.\\d s +finished$"),
        // Three units in seconds make no rate yet.
        QStringLiteral("^passed 1, already current 1, failed 1 \\(wrong_product 1\\), "
                       "yield 50\\.0%, 3 units, 3 attempts: first pass 66\\.7%, final 66\\.7%, "
                       "- units/h, running 0:\\d\\d$"),
    };
    for (const QString &row : expected_rows)
        QVERIFY2(anyMatches(table, row), qPrintable(row + QLatin1Char('\n') + shown));

    // While the units were served, the table showed their phases, with the tool's percentage.
    const QStringList looks = screen.erased();
    for (const QString &phase :
         { QStringLiteral("identifying +"), QStringLiteral("writing +\\d+%"),
           QStringLiteral("restarting +"), QStringLiteral("reading back +\\d+%") })
        QVERIFY2(
            anyMatches(
                looks,
                QStringLiteral("^1 +left A +1-2\\.1 +ready +%1 +- +%2 +\\d:\\d\\d$").arg(a, phase)),
            qPrintable(phase));
}

// 24 units served at once on an operator's 80x24 terminal: the view's last look follows every
// unit to its end (none left in a phase it passed, with a running clock) and fits the screen,
// with the totals under one header.
void tst_LiveView::manySlotsFollowTheirUnits()
{
    const int count = 24;
    FlashRun run;
    PseudoTerminal pty(80, 24);
    QVERIFY(pty.isOpen());
    QStringList serials;
    for (int unit = 1; unit <= count; ++unit)
        serials << QStringLiteral("3360326835%1").arg(unit, 2, 10, QLatin1Char('0'));
    QVERIFY(run.prepareDevices(serials));
    // A quarter of them is of another product: identified, and ended right after.
    for (int unit = 4; unit <= count; unit += 4)
        QCOMPARE(run.device(unit, QStringLiteral("write-otp @otp_43")), 0);
    run.setOutputPath(pty.devicePath());
    const QString records = run.filePath(QStringLiteral("records.jsonl"));
    QVERIFY(run.start({ "--station", "--slots", QString::number(count), "--record", records }));
    VERIFY_RUN(run.waitFor(
                   [&] {
                       pty.read();
                       return run.records(QStringLiteral("records.jsonl")).size() >= count;
                   },
                   120000),
               run, QString());
    // Time for a late phase to reach the view, were it to come after its unit's end.
    run.waitFor(
        [&] {
            pty.read();
            return false;
        },
        1500);
    const QString problem = endProblem(run, [&] { pty.read(); });
    VERIFY_RUN(problem.isEmpty(), run, problem);
    TerminalScreen screen;
    screen.feed(pty.read());
    const QStringList lines = screen.lines();
    const QString shown = lines.join(QLatin1Char('\n'));
    const int header = screen.find(QStringLiteral("^# +slot +state +serial +last result +phase"));
    VERIFY_RUN(header >= 0 && screen.find(QStringLiteral("^# "), header + 1) < 0, run, shown);
    const QStringList table = lines.mid(header);
    QVERIFY2(table.size() <= 23, qPrintable(shown));
    QVERIFY2(anyMatches(table, QStringLiteral("^passed 18, already current 0, failed 6")),
             qPrintable(shown));
    // Every slot is in a row that shows its unit finished, or among those that passed.
    const QStringList rows = table.filter(QRegularExpression(QStringLiteral("^\\d+ ")));
    for (const QString &row : rows)
        QVERIFY2(row.endsWith(QLatin1String(" finished")), qPrintable(shown));
    QVERIFY2(rows.filter(QRegularExpression(
                             QStringLiteral(" FAIL wrong_product( [0-9.]+ s)? +finished$")))
                     .size()
                 == 6,
             qPrintable(shown));
    QVERIFY2(rows.size() == count || anyMatches(table, QStringLiteral("^passed, to unplug: ")),
             qPrintable(shown));
}

// Records that cannot be written (a full disk) are told in the view, its slots held for them;
// stopped while the disk is still full, the station gives the waiting record in full on
// standard error and in a file elsewhere, and its summary names the unit.
void tst_LiveView::fullRecordDiskIsTold()
{
    FlashRun run;
    PseudoTerminal pty(80, 24);
    QVERIFY(pty.isOpen());
    QVERIFY(run.prepareDevices({ a, b }));
    // While the marker exists, every record write fails as on a full disk.
    const QString full = run.filePath(QStringLiteral("disk-full"));
    QVERIFY(write_file(full, QByteArray()));
    run.setEnv(QStringLiteral("VELKORA_TEST_DISK_FULL_WHILE"), full);
    run.setOutputPath(pty.devicePath());
    const QString records = run.filePath(QStringLiteral("records.jsonl"));
    QVERIFY(run.start({ "--station", "--slots", "1", "--record", records }));
    const auto screen_now = [&pty] {
        TerminalScreen screen;
        screen.feed(pty.read());
        return screen.lines();
    };
    VERIFY_RUN(run.waitFor(
                   [&] {
                       const QStringList lines = screen_now();
                       return anyMatches(lines,
                                         QStringLiteral("^not serving: the record file "
                                                        "cannot be written: "))
                           && anyMatches(lines, QStringLiteral("No space left on device"))
                           && anyMatches(lines, QStringLiteral(" waiting for the record$"));
                   },
                   60000),
               run, screen_now().join('\n'));
    // The unit that waits for the record is in the view.
    const QStringList looks = screen_now();
    QVERIFY2(anyMatches(looks,
                        QStringLiteral("^\\d+ +1-2\\.\\d +ready +(%1|%2) +- +waiting for "
                                       "the record$")
                            .arg(a, b)),
             qPrintable(looks.join('\n')));
    run.sendSignal(SIGINT);
    run.waitFor(
        [&] {
            pty.read();
            return !run.running();
        },
        30000);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    QCOMPARE(run.exitCode(), exit_code_of(Outcome::record_failed));
    QVERIFY(run.records(QStringLiteral("records.jsonl")).isEmpty());

    // Standard error has the record in full, a JSON object as the record file keeps it.
    const QStringList given = run.errorLines().filter(
        QRegularExpression(QStringLiteral("^velkora-flash: record not written: \\{")));
    QCOMPARE(given.size(), 1);
    const QJsonObject record
        = QJsonDocument::fromJson(given.constFirst().section(QStringLiteral(": "), 2).toUtf8())
              .object();
    UnitRecord parsed;
    QVERIFY(UnitRecord::from_json(record, &parsed));
    QCOMPARE(parsed.outcome, Outcome::done);
    const QString summary = screen_now().constLast();
    VERIFY_RUN(summary.contains(QStringLiteral("1 record(s) still waiting, not written to %1: "
                                               "serial %2; written to standard error and to ")
                                    .arg(records, parsed.serial)),
               run, summary);
    const QString saved
        = summary.section(QStringLiteral(" and to "), 1).section(QLatin1Char(';'), 0, 0);
    QVERIFY2(saved.startsWith(run.tmpPath()), qPrintable(saved));
    QCOMPARE(QJsonDocument::fromJson(read_file(saved).trimmed()).object(), record);
}

// With a record database, the view tells under its totals whether the records reach it; here
// no server listens, so the database is away and the unit's record waits.
void tst_LiveView::recordDatabaseLine()
{
    FlashRun run;
    PseudoTerminal pty(160, 40);
    QVERIFY(pty.isOpen());
    QVERIFY(run.prepareDevices({ a }));
    run.setOutputPath(pty.devicePath());
    const QString url = QStringLiteral("postgresql:///velkora?host=%1").arg(run.filePath("none"));
    QVERIFY(run.start({ "--station", "--record", run.filePath(QStringLiteral("records.jsonl")),
                        "--record-db", url }));
    TerminalScreen screen;
    const QRegularExpression away(
        QStringLiteral("^record database: away \\(.+\\), 1 waiting, retrying$"));
    VERIFY_RUN(run.waitFor(
                   [&] {
                       screen.feed(pty.read());
                       return !screen.lines().filter(away).isEmpty();
                   },
                   60000),
               run, screen.lines().join(QLatin1Char('\n')));
    const QString problem = endProblem(run, [&] { screen.feed(pty.read()); });
    VERIFY_RUN(problem.isEmpty(), run, problem);
}

// On the terminal the operator types keys: a slot's number chooses it, p pauses and resumes it,
// r retries its failed unit where it is. The view shows the slot's state, the chosen slot and
// the keys, with the long label cut; the terminal is in its usual mode again at the end.
void tst_LiveView::keysSteerTheSlots()
{
    FlashRun run;
    PseudoTerminal pty(120, 40);
    QVERIFY(pty.isOpen());
    QVERIFY(run.prepareDevices({ a }));
    QCOMPARE(run.device(1, QStringLiteral("fault flash-write error 3")), 0);
    run.setOutputPath(pty.devicePath());
    run.setInputPath(pty.devicePath());
    const QString slot_file = run.filePath(QStringLiteral("slots.txt"));
    QVERIFY(write_file(slot_file, "1-2.1 left fixture A by the window\n"));
    const QString records = run.filePath(QStringLiteral("records.jsonl"));
    QVERIFY(run.start({ "--station", "--record", records, "--slot-names", slot_file }));
    TerminalScreen screen;
    const auto shows = [&](const QString &pattern) {
        return run.waitFor(
            [&] {
                screen.feed(pty.read());
                return anyMatches(screen.lines(), pattern);
            },
            60000);
    };
    const QString row = QStringLiteral("^%1 +left fixture A by t\u2026 +1-2\\.1 +%2 +%3 ");
    VERIFY_RUN(shows(row.arg("1", "ready", a) + "+FAIL write_failed"), run,
               screen.lines().join('\n'));
    VERIFY_RUN(shows(QStringLiteral("^keys: 1-9 choose a slot \\(none chosen\\)")), run,
               screen.lines().join('\n'));
    QVERIFY(pty.type("1p"));
    VERIFY_RUN(shows(row.arg(">1", "paused", a)), run, screen.lines().join('\n'));
    QVERIFY(pty.type("r"));
    VERIFY_RUN(shows(QStringLiteral("^command retry left fixture A by the window refused: the "
                                    "slot is paused; resume it first$")),
               run, screen.lines().join('\n'));
    QVERIFY(pty.type("pr"));
    VERIFY_RUN(
        shows(
            QStringLiteral("^left fixture A by the window serial %1: retried, attempt 2$").arg(a)),
        run, screen.lines().join('\n'));
    VERIFY_RUN(shows(row.arg(">1", "ready", a) + "+PASS done"), run, screen.lines().join('\n'));
    QCOMPARE(run.records(QStringLiteral("records.jsonl")).size(), 2);
    QCOMPARE(run.records(QStringLiteral("records.jsonl")).constLast().value("attempt").toInt(), 2);
    const QString problem = endProblem(run, [&] { screen.feed(pty.read()); });
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(pty.inLineMode());
    // Nothing typed was echoed into the view.
    QVERIFY(!anyMatches(screen.lines(), QStringLiteral("^(1p|p|r|pr)$")));
}

QTEST_GUILESS_MAIN(tst_LiveView)
#include "tst_liveview.moc"
