// The assembled window as a support desk meets it: one program at the devices per machine, a
// log that holds what the user saw, and Escape that never holds the window up.
#include "device/machinelock.h"
#include "support/apprun.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// A station holding the machine lock, as velkora-flash does, on a thread with its own event
// loop that answers the window's question.
class Station : public QThread {
public:
    explicit Station(const QString &name) : m_name(name) { }
    ~Station() override
    {
        quit();
        wait();
    }
    bool startHolding()
    {
        start();
        return m_ready.tryAcquire(1, 5000) && m_taken;
    }

protected:
    void run() override
    {
        MachineLock::set_name(m_name);
        MachineLock::set_role(QStringLiteral("velkora-flash"));
        MachineLock lock;
        QString holder;
        m_taken = lock.acquire(&holder);
        m_ready.release();
        exec();
    }

private:
    QString m_name;
    QSemaphore m_ready;
    std::atomic<bool> m_taken { false };
};

// The run's log file, in the data directory the run was given.
QStringList logLines(const AppRun &run)
{
    QDirIterator files(run.filePath(QStringLiteral("data")), { QStringLiteral("*.log") },
                       QDir::Files, QDirIterator::Subdirectories);
    if (!files.hasNext())
        return {};
    QFile file(files.next());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class tst_OneWindow : public QObject {
    Q_OBJECT

private slots:
    void secondWindowBringsTheFirstToTheFront();
    void windowBesideAStationSaysSo();
    void startedRightAfterACloseServes();
    void logHoldsWhatTheUserSaw();
    void escapeDuringTheWriteDoesNotHoldTheWindow();
};

void tst_OneWindow::secondWindowBringsTheFirstToTheFront()
{
    AppRun first;
    QVERIFY(first.setupSimulator(QStringLiteral("no_device")) == 0);
    QVERIFY(first.start(QStringLiteral("-s"),
                        { QStringLiteral("status=No device found yet"), QStringLiteral("go"),
                          QStringLiteral("close") }));
    VERIFY_RUN(first.waitForStep(QStringLiteral("status=No device found yet")), first, QString());

    AppRun second;
    second.setEnv(QStringLiteral("VELKORA_TEST_MACHINE_LOCK"), first.machineLock());
    QVERIFY(second.setupSimulator(QStringLiteral("no_device")) == 0);
    QVERIFY(second.start(QStringLiteral("-s"), { QStringLiteral("close") }));
    VERIFY_RUN(second.waitForEnd(30000), second, QString());
    // No second window, let alone one that could write; the first comes to the front.
    VERIFY_RUN(second.indexOf(QStringLiteral("started")) < 0, second, QString());
    QCOMPARE(second.exitCode(), 0);
    VERIFY_RUN(second.errorText().contains(QLatin1String("velkora-upgrade already runs:")), second,
               QString());
    VERIFY_RUN(first.waitForLog(QStringLiteral("this window comes to the front"), 10000), first,
               QString());

    first.go();
    VERIFY_CLEAN_END(first, 30000);
}

void tst_OneWindow::windowBesideAStationSaysSo()
{
    AppRun run;
    Station station(run.machineLock());
    QVERIFY(station.startHolding());
    QVERIFY(run.setupSimulator(QStringLiteral("upgradable")) == 0);
    QVERIFY(run.start(QStringLiteral("-s"),
                      { QStringLiteral("status=serves devices on this machine"),
                        QStringLiteral("wait=1500"), QStringLiteral("close") }));
    VERIFY_CLEAN_END(run, 30000);
    // The station's units are left alone: no worker, no device listed, no button.
    VERIFY_RUN(run.errorText().contains(QLatin1String("the device side is not started")), run,
               QString());
    VERIFY_RUN(run.indexOf(QStringLiteral("worker")) < 0, run, QString());
    VERIFY_RUN(run.last(QStringLiteral("button")) != QLatin1String("enabled"), run, QString());
}

// Started again the moment the first window has been closed: the new one waits while the old one
// ends and serves the devices, instead of saying for good that another program does.
void tst_OneWindow::startedRightAfterACloseServes()
{
    AppRun first;
    QVERIFY(first.setupSimulator(QStringLiteral("no_device")) == 0);
    QVERIFY(first.start(QStringLiteral("-s"),
                        { QStringLiteral("status=No device found yet"), QStringLiteral("go"),
                          QStringLiteral("close") }));
    VERIFY_RUN(first.waitForStep(QStringLiteral("status=No device found yet")), first, QString());
    first.go();
    VERIFY_RUN(first.waitForLog(QStringLiteral("app.exec() returns:  0"), 30000), first, QString());

    AppRun second;
    second.setEnv(QStringLiteral("VELKORA_TEST_MACHINE_LOCK"), first.machineLock());
    QVERIFY(second.setupSimulator(QStringLiteral("no_device")) == 0);
    QVERIFY(
        second.start(QStringLiteral("-s"),
                     { QStringLiteral("status=No device found yet"), QStringLiteral("close") }));
    VERIFY_CLEAN_END(first, 30000);
    VERIFY_CLEAN_END(second, 30000);
    VERIFY_RUN(second.errorText().contains(QLatin1String("Starting sm_A")), second, QString());
    VERIFY_RUN(!second.errorText().contains(QLatin1String("serves devices")), second, QString());
}

// The upgrade, and the unplug after it: the log has the versions, every text as the window
// showed it, each line timed with its zone.
void tst_OneWindow::logHoldsWhatTheUserSaw()
{
    AppRun run;
    QVERIFY(run.setupSimulator(QStringLiteral("upgradable")) == 0);
    QVERIFY(
        run.start(QStringLiteral("-s"),
                  { QStringLiteral("enabled"), QStringLiteral("click"),
                    QStringLiteral("format=Done. Disconnect USB cable."), QStringLiteral("go"),
                    QStringLiteral("status=Ready for the next device"), QStringLiteral("close") }));
    VERIFY_RUN(run.waitForStep(QStringLiteral("format=Done. Disconnect USB cable."), 90000), run,
               QString());
    QCOMPARE(run.setupSimulator(QStringLiteral("no_device")), 0);
    run.go();
    VERIFY_CLEAN_END(run, 60000);
    // Done stays in view after the unplug.
    VERIFY_RUN(run.last(QStringLiteral("format")) == QLatin1String("Done"), run, QString());

    const QStringList lines = logLines(run);
    QVERIFY(!lines.isEmpty());
    const QRegularExpression timed(QStringLiteral(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (Debug|Info|Warning|Critical): )"));
    // A message of several lines continues indented.
    for (const QString &line : lines)
        QVERIFY2(timed.match(line).hasMatch() || line.startsWith(QLatin1String("    ")),
                 qPrintable(line));
    const QString log = lines.join(QLatin1Char('\n'));
    // Every status line and caption the transcript saw is in the log as the window showed it.
    QStringList seen = run.values(QStringLiteral("status"));
    for (const QString &caption : run.values(QStringLiteral("format"))) {
        // The hidden bar's texts are never seen.
        if (caption != QLatin1String("This text should not be visible!")
            && caption != QLatin1String("%p%"))
            seen << caption;
    }
    for (const QString &text : qAsConst(seen))
        QVERIFY2(log.contains(text), qPrintable(text));
    const QStringList expected
        = { QStringLiteral("Info: velkora-upgrade 1."),
            QStringLiteral("Info: Device tool: dfu-util"),
            QStringLiteral("Window status: No device found yet"),
            QStringLiteral("Info: Device: V3S (code SOLK, type 132), firmware 2.7.0, serial "),
            QStringLiteral("Window status: Connected to a V3S with firmware version 2.7.0"),
            QStringLiteral("Window bar: Done. Disconnect USB cable."),
            QStringLiteral("Window status: Last device: Done. Ready for the next device"),
            QStringLiteral("Window bar: Done") };
    int at = 0;
    for (const QString &text : expected) {
        at = log.indexOf(text, at);
        QVERIFY2(at >= 0, qPrintable(text));
    }
}

void tst_OneWindow::escapeDuringTheWriteDoesNotHoldTheWindow()
{
    AppRun run;
    QVERIFY(run.setupSimulator(QStringLiteral("upgradable")) == 0);
    QVERIFY(run.start(QStringLiteral("-s"),
                      { QStringLiteral("enabled"), QStringLiteral("click"),
                        QStringLiteral("format=Upgrading firmware"), QStringLiteral("wait=300"),
                        QStringLiteral("key=escape"), QStringLiteral("status=Stopping once"),
                        QStringLiteral("format=Written, not checked"), QStringLiteral("close") }));
    VERIFY_CLEAN_END(run, 90000);
    const QList<TranscriptEntry> lines = run.transcript();
    // From the step before the key, since the key's own step line follows its reactions.
    qint64 pressed = -1;
    qint64 told = -1;
    for (const TranscriptEntry &line : lines) {
        if (line.kind == QLatin1String("step") && line.value == QLatin1String("wait=300"))
            pressed = line.ms;
        if (pressed >= 0 && told < 0 && line.kind == QLatin1String("status")
            && line.value.startsWith(QLatin1String("Stopping once")))
            told = line.ms;
    }
    VERIFY_RUN(pressed >= 0 && told >= 0, run, QString());
    // The worker's end during a write is a matter of seconds; the window answers at once.
    VERIFY_RUN(told - pressed < 300, run, QStringLiteral("%1 ms").arg(told - pressed));
}

QTEST_GUILESS_MAIN(tst_OneWindow)
#include "tst_onewindow.moc"
