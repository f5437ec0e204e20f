// velkora-flash --station's live view: the totals it counts, and the table it keeps in place on
// a terminal (a pseudo-terminal here) below the units' lines; on a pipe or with --json, no
// escape sequence at all.

#include "app/resources.h"
#include "flashrun.h"
#include "headless/liveview.h"
#include "support/pseudoterminal.h"
#include "support/terminalscreen.h"

#include <QtTest>

#include <csignal>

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

} // namespace

class tst_LiveView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void totals_data();
    void totals();
    void stationOutput_data();
    void stationOutput();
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
    run.sendSignal(SIGTERM);
    // Read on while it ends: a terminal nobody reads blocks the program's writes.
    run.waitFor(
        [&] {
            pty.read();
            return !run.running();
        },
        30000);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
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
    const int header
        = screen.find(QStringLiteral("^# +slot +port +state +serial +phase +% +time +last"));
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
        QStringLiteral("^1 +left A +1-2\\.1 +ready +%1 +finished +PASS done \\d+\\.\\d s$").arg(a),
        QStringLiteral("^2 +1-2\\.2 +1-2\\.2 +ready +%1 +finished +FAIL wrong_product ").arg(b),
        QStringLiteral("^3 +1-2\\.3 +1-2\\.3 +ready +AB,CD +finished +PASS already_current "),
        QStringLiteral("^passed 1, already current 1, failed 1 \\(wrong_product 1\\), "
                       "yield 50\\.0%, \\d+\\.\\d units/h, running 0:\\d\\d$"),
    };
    for (const QString &row : expected_rows)
        QVERIFY2(anyMatches(table, row), qPrintable(row + QLatin1Char('\n') + shown));

    // While the units were served, the table showed their phases, with the tool's percentage.
    const QStringList looks = screen.erased();
    for (const QString &phase :
         { QStringLiteral("identifying +"), QStringLiteral("writing +\\d+%"),
           QStringLiteral("awaiting restart +"), QStringLiteral("reading back +\\d+%") })
        QVERIFY2(
            anyMatches(
                looks,
                QStringLiteral("^1 +left A +1-2\\.1 +ready +%1 +%2 +\\d:\\d\\d ").arg(a, phase)),
            qPrintable(phase));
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
    run.sendSignal(SIGTERM);
    run.waitFor(
        [&] {
            screen.feed(pty.read());
            return !run.running();
        },
        30000);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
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
    VERIFY_RUN(shows(row.arg("1", "ready", a) + "+finished +FAIL write_failed"), run,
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
    VERIFY_RUN(shows(row.arg(">1", "ready", a) + "+finished +PASS done"), run,
               screen.lines().join('\n'));
    QCOMPARE(run.records(QStringLiteral("records.jsonl")).size(), 2);
    QCOMPARE(run.records(QStringLiteral("records.jsonl")).constLast().value("attempt").toInt(), 2);
    run.sendSignal(SIGTERM);
    run.waitFor(
        [&] {
            screen.feed(pty.read());
            return !run.running();
        },
        30000);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY(pty.inLineMode());
    // Nothing typed was echoed into the view.
    QVERIFY(!anyMatches(screen.lines(), QStringLiteral("^(1p|p|r|pr)$")));
}

QTEST_GUILESS_MAIN(tst_LiveView)
#include "tst_liveview.moc"
