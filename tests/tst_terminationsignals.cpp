// SIGINT, SIGTERM and SIGHUP are held back from the start of main and, once watched, reach the
// event loop instead of ending the process; one that arrived while held is not lost. The
// end-to-end tests (tst_endings) send SIGTERM only: the three share this one path.

#include "startup/terminationsignals.h"

#include <QCoreApplication>
#include <QtTest>

#include <csignal>
#include <pthread.h>

namespace {

int reactions = 0;

bool blocked(int signal)
{
    sigset_t current;
    sigemptyset(&current);
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, signal) == 1;
}

bool pending(int signal)
{
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, signal) == 1;
}

} // namespace

class tst_TerminationSignals : public QObject {
    Q_OBJECT

private slots:
    void heldUntilWatched();
    void eachSignalReachesTheLoop_data();
    void eachSignalReachesTheLoop();
};

// main() held the signals, as the program's main does, before any thread existed.
void tst_TerminationSignals::heldUntilWatched()
{
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        QVERIFY2(blocked(signal), strsignal(signal));
    raise(SIGHUP);
    QVERIFY(pending(SIGHUP));
    QCoreApplication::processEvents();
    QCOMPARE(reactions, 0);

    QTest::ignoreMessage(QtInfoMsg, "Termination signal received");
    watch_termination_signals(QCoreApplication::instance(), [] { ++reactions; });
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        QVERIFY2(!blocked(signal), strsignal(signal));
    QTRY_COMPARE(reactions, 1);
    QVERIFY(!pending(SIGHUP));
}

void tst_TerminationSignals::eachSignalReachesTheLoop_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl+C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void tst_TerminationSignals::eachSignalReachesTheLoop()
{
    QFETCH(int, signal);
    const int before = reactions;
    QTest::ignoreMessage(QtInfoMsg, "Termination signal received");
    // The process survives: the handler only hands the signal to the event loop.
    QCOMPARE(raise(signal), 0);
    QTRY_COMPARE(reactions, before + 1);
}

int main(int argc, char **argv)
{
    hold_termination_signals();
    QCoreApplication app(argc, argv);
    tst_TerminationSignals test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_terminationsignals.moc"
