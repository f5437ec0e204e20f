// Every way a run of the assembled program can end: it ends within a few seconds with status 0,
// no process it started survives it and its work area is gone.

#include "support/apprun.h"
#include "support/files.h"
#include "window/resources.h"

#include <QtTest>

#include <csignal>

class tst_Endings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void ending_data();
    void ending();
    void endingWhileWriting_data();
    void endingWhileWriting();
    void signalAsStartUpBegins();
    void closeWithTheLogWindowOpen();
    void closeDuringAFailingWrite();
    void killDuringAWrite();
    void cleanupTestCase();

private:
    static void addColumns();
    void endRun(const QString &config, const QString &phase, const QString &ending);

    QStringList m_times;
};

void tst_Endings::initTestCase()
{
    init_resources();
    QVERIFY2(QFile::exists(AppRun::driverPath()), qPrintable(AppRun::driverPath()));
}

void tst_Endings::addColumns()
{
    QTest::addColumn<QString>("config");
    // Where the run is when it is ended: "starting" once start-up has extracted the payload,
    // "idle" with the upgrade offered, "writing" in the middle of a write, "hung" in a device
    // command that never ends, "hung start-up" in a version check that never ends.
    QTest::addColumn<QString>("phase");
    // "close", "close twice", "q then close", "escape then close" or a signal number.
    QTest::addColumn<QString>("ending");
}

void tst_Endings::ending_data()
{
    addColumns();
    // SIGINT and SIGHUP take SIGTERM's path through the program (tst_terminationsignals).
    const QString sigterm = QString::number(SIGTERM);
    // clang-format off
    QTest::newRow("SIGTERM during start-up") << "upgradable" << "starting" << sigterm;
    QTest::newRow("close")                   << "upgradable" << "idle"     << "close";
    QTest::newRow("Q then close")            << "upgradable" << "idle"     << "q then close";
    QTest::newRow("SIGTERM")                 << "upgradable" << "idle"     << sigterm;
    QTest::newRow("hung start-up, SIGTERM")  << "hang_version" << "hung start-up" << sigterm;
    QTest::newRow("hung tool, SIGTERM")      << "hang"       << "hung"     << sigterm;
    QTest::newRow("hung tool, close")        << "hang"       << "hung"     << "close";
    QTest::newRow("hung tool, Q then close") << "hang"       << "hung"     << "q then close";
    // clang-format on
}

void tst_Endings::ending()
{
    QFETCH(QString, config);
    QFETCH(QString, phase);
    QFETCH(QString, ending);
    endRun(config, phase, ending);
}

// The writes take most of the time: CTest runs them as a test of their own (tst_endings_writing),
// beside the other endings.
void tst_Endings::endingWhileWriting_data()
{
    addColumns();
    const QString sigterm = QString::number(SIGTERM);
    // clang-format off
    QTest::newRow("close while writing")     << "upgradable" << "writing"  << "close";
    QTest::newRow("close twice while writing") << "upgradable" << "writing" << "close twice";
    QTest::newRow("SIGTERM while writing")   << "upgradable" << "writing"  << sigterm;
    QTest::newRow("Escape while writing")    << "upgradable" << "writing"  << "escape then close";
    // clang-format on
}

void tst_Endings::endingWhileWriting()
{
    QFETCH(QString, config);
    QFETCH(QString, phase);
    QFETCH(QString, ending);
    endRun(config, phase, ending);
}

void tst_Endings::endRun(const QString &config, const QString &phase, const QString &ending)
{
    AppRun run;
    QCOMPARE(run.setupSimulator(config), 0);
    QStringList steps;
    if (phase == QLatin1String("idle"))
        steps << QStringLiteral("enabled");
    if (phase == QLatin1String("writing"))
        steps << QStringLiteral("enabled") << QStringLiteral("click");
    steps << QStringLiteral("go");
    if (ending == QLatin1String("q then close"))
        steps << QStringLiteral("key=q") << QStringLiteral("go");
    if (ending == QLatin1String("escape then close"))
        steps << QStringLiteral("key=escape") << QStringLiteral("go");
    if (ending == QLatin1String("close twice"))
        steps << QStringLiteral("close") << QStringLiteral("wait=300");
    steps << QStringLiteral("close");
    QVERIFY(run.start(QStringLiteral("-s"), steps));

    // Into the phase; when it is a hung tool or a write, that process of the program's is seen.
    if (phase == QLatin1String("starting")) {
        // A signal this early must not leave the extracted tool behind either.
        QVERIFY(run.waitForWorkAreaFile(QStringLiteral("dfu-util.exe"), 60000));
    } else if (phase == QLatin1String("hung start-up")) {
        VERIFY_RUN(run.waitForLog(QStringLiteral("(\"--dfu-util-command\", \"version\"")), run,
                   QString());
        VERIFY_RUN(run.waitForToolProcess(60000), run, QString());
    } else if (phase == QLatin1String("idle")) {
        VERIFY_RUN(run.waitForStep(QStringLiteral("enabled"), 60000), run, QString());
    } else {
        // Once the event loop runs; start-up runs a tool of its own, the execution test.
        VERIFY_RUN(run.waitForLine(QStringLiteral("state"), QStringLiteral("B1")), run, QString());
        if (phase == QLatin1String("writing"))
            VERIFY_RUN(run.waitForLog(QStringLiteral("(\"--dfu-util-command\", \"download_FW\"")),
                       run, QString());
        VERIFY_RUN(run.waitForToolProcess(60000), run, QString());
    }
    if (phase != QLatin1String("starting"))
        QCOMPARE(run.workAreas().size(), 1);

    const bool writing = phase == QLatin1String("writing");
    if (ending == QLatin1String("close") || ending == QLatin1String("close twice")) {
        run.go();
    } else if (ending == QLatin1String("escape then close")) {
        run.go();
        // The write goes on to its end; then the window tells its real result: written, and
        // not checked because of the stop.
        VERIFY_RUN(run.waitForLine(
                       QStringLiteral("status"),
                       QStringLiteral("The firmware is written, but it was not checked"), 30000),
                   run, QString());
        VERIFY_RUN(run.waitForNoToolProcess(5000), run, QString());
        QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("Written, not checked"));
        // Nothing moves once the write has ended.
        const int told = run.indexOf(QStringLiteral("format"), QStringLiteral("Written, not"));
        QCOMPARE(run.indexOf(QStringLiteral("value"), QString(), told + 1), -1);
        QVERIFY(run.running());
        run.go();
    } else if (ending == QLatin1String("q then close")) {
        run.go();
        VERIFY_RUN(run.waitForLog(QStringLiteral("Trying to stop sm_A"), 30000), run, QString());
        // The worker, and any tool it ran, has ended before the window is closed, and the
        // window stays open once the key is handled.
        VERIFY_RUN(run.waitForNoToolProcess(5000), run, QString());
        VERIFY_RUN(run.waitForLine(QStringLiteral("status"), QStringLiteral("Stopped:"), 5000), run,
                   QString());
        QVERIFY(run.running());
        QCOMPARE(run.indexOf(QStringLiteral("exec")), -1);
        run.go();
    } else {
        run.sendSignal(ending.toInt());
    }
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const qint64 took = run.endedAfterMs();
    m_times << QStringLiteral("%1: %2 ms").arg(QLatin1String(QTest::currentDataTag())).arg(took);

    // A unit written and not checked is told on the error stream; ended by a signal, the run's
    // status is that of a run cut short.
    const bool signalled = ending.toInt() != 0;
    const QString problem = run.cleanEndProblem(writing && signalled ? 130 : 0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    const bool unchecked_told = run.errorText().contains(
        QRegularExpression(QStringLiteral("^velkora-upgrade: the unit with serial \"[^\"]+\" was "
                                          "written but not checked"),
                           QRegularExpression::MultilineOption));
    VERIFY_RUN(unchecked_told == writing, run, QString());
    // Everything takes little, but for a write, which is finished.
    QVERIFY2(took < (writing ? 30000 : 10000), qPrintable(QString::number(took)));
    if (writing) {
        const QByteArray image = read_file(QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin"));
        QVERIFY(read_file(run.simState() + QStringLiteral("/flash.bin")).startsWith(image));
        QCOMPARE(read_file(run.simState() + QStringLiteral("/writes")).count('\n'), 1);
        QCOMPARE(run.errorText().count(QStringLiteral("Cancelled")), 0);
        if (ending != QLatin1String("escape then close"))
            VERIFY_RUN(run.values(QStringLiteral("format"))
                           .contains(QStringLiteral("Finishing the write, then closing")),
                       run, QString());
    }
    const QStringList lines = run.errorLines();
    VERIFY_RUN(lines.contains(QStringLiteral("app.exec() returns:  0")), run, QString());
    QVERIFY(lines.contains(QStringLiteral("Waiting 2 s before deleting objects")));
    QCOMPARE(lines.contains(QStringLiteral("Termination signal received")), ending.toInt() != 0);
    QCOMPARE(run.values(QStringLiteral("exec")), QStringList { QStringLiteral("0") });
}

// The program itself, signalled the moment its work area exists, while the application object
// is still being built: the signal waits for the event loop, which ends at once.
void tst_Endings::signalAsStartUpBegins()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    QVERIFY(run.startProgram(QStringLiteral(TEST_BINARY_DIR "/velkora-upgrade"),
                             { QStringLiteral("-s") }));
    QVERIFY(run.waitForWorkAreaFile(QString(), 60000));
    run.sendSignal(SIGTERM);
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    m_times << QStringLiteral("SIGTERM as start-up begins: %1 ms").arg(run.endedAfterMs());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    const QStringList lines = run.errorLines();
    VERIFY_RUN(lines.contains(QStringLiteral("Termination signal received")), run, QString());
    QVERIFY(lines.contains(QStringLiteral("app.exec() returns:  0")));
    QVERIFY2(run.endedAfterMs() < 10000, qPrintable(QString::number(run.endedAfterMs())));
}

// The log window stays open: closing the main window still ends the program, within the
// teardown pause, and nothing polls the device meanwhile.
void tst_Endings::closeWithTheLogWindowOpen()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    QVERIFY(
        run.start(QStringLiteral("-s"), { "enabled", "key=ctrl+l", "wait=300", "go", "close" }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("wait=300"), 60000), run, QString());
    run.go();
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    m_times << QStringLiteral("close with the log window open: %1 ms").arg(run.endedAfterMs());
    const QString problem = run.cleanEndProblem(0);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    QVERIFY2(run.endedAfterMs() < 10000, qPrintable(QString::number(run.endedAfterMs())));
    VERIFY_RUN(run.errorLines().contains(QStringLiteral("app.exec() returns:  0")), run, QString());
}

// Closed while a write runs that then fails: the close waits for the write, and the window stays
// with the failure, stopped, until it is closed again; the run ends with a failure status and
// the failure on the error stream.
void tst_Endings::closeDuringAFailingWrite()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("write_fails")), 0);
    QVERIFY(run.start(QStringLiteral("-s"), { "enabled", "click", "go", "close", "go", "close" }));
    VERIFY_RUN(run.waitForLog(QStringLiteral("(\"--dfu-util-command\", \"download_FW\"")), run,
               QString());
    run.go();
    VERIFY_RUN(run.waitForLine(QStringLiteral("status"),
                               QStringLiteral("The firmware could not be written: the write "
                                              "failed. The program is stopped."),
                               60000),
               run, QString());
    VERIFY_RUN(run.waitForNoToolProcess(5000), run, QString());
    QCOMPARE(run.last(QStringLiteral("format")), QStringLiteral("Write failed"));
    QVERIFY(run.running());
    QVERIFY(run.errorText().contains(
        QStringLiteral("The write failed: the window stays open until it is closed again")));
    run.go();
    VERIFY_RUN(run.waitForEnd(30000), run, QString());
    const QString problem = run.cleanEndProblem(7);
    VERIFY_RUN(problem.isEmpty(), run, problem);
    VERIFY_RUN(
        run.errorText().contains(QStringLiteral("velkora-upgrade: the firmware write failed")), run,
        QString());
}

// Killed during a write, the window leaves the write to finish and the unit unchecked: its next
// start, in the same temporary directory, says which unit's write was interrupted.
void tst_Endings::killDuringAWrite()
{
    AppRun killed;
    QCOMPARE(killed.setupSimulator(QStringLiteral("upgradable")), 0);
    QVERIFY(killed.start(QStringLiteral("-s"), { "enabled", "click", "go", "close" }));
    VERIFY_RUN(killed.waitForLog(QStringLiteral("(\"--dfu-util-command\", \"download_FW\"")),
               killed, QString());
    VERIFY_RUN(killed.waitForToolProcess(5000), killed, QString());
    killed.sendSignal(SIGKILL);
    VERIFY_RUN(killed.waitForEnd(10000), killed, QString());
    QCOMPARE(killed.workAreas().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        read_file(killed.simState() + QStringLiteral("/writes")).count('\n') == 1, 60000);

    AppRun next;
    QCOMPARE(next.setupSimulator(QStringLiteral("upgradable")), 0);
    next.setEnv(QStringLiteral("TMPDIR"), killed.tmpPath());
    QVERIFY(next.start(QStringLiteral("-s"), { "enabled", "close" }));
    VERIFY_RUN(next.waitForEnd(60000), next, QString());
    const QString told = next.errorText();
    VERIFY_RUN(told.contains(QRegularExpression(
                   QStringLiteral("^velkora-upgrade: the write of the unit with serial \"[^\"]+\" "
                                  "at port \\S+, started \\S+, was interrupted"),
                   QRegularExpression::MultilineOption)),
               next, told);
    QCOMPARE(killed.workAreas(), QStringList());
}

void tst_Endings::cleanupTestCase()
{
    qInfo("%s",
          qPrintable(QStringLiteral("Times from the end request to the exit: ")
                     + m_times.join(QStringLiteral("; "))));
}

QTEST_GUILESS_MAIN(tst_Endings)
#include "tst_endings.moc"
