// The one lock per machine that the window and velkora-flash share: a refused run learns who
// holds it and what it is, and can ask a window to come to the front.
#include "device/foreigntext.h"
#include "device/machinelock.h"
#include "support/threadjoin.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// A holder as another program is: on a thread of its own with its own event loop, which
// answers the refused run while the test waits in acquire. One that is ending has no event
// loop any more and lets the lock go after ending_ms.
class Holder : public QThread {
public:
    explicit Holder(const QString &role, int ending_ms = -1) : m_role(role), m_ending_ms(ending_ms)
    {
    }
    ~Holder() override
    {
        quit();
        // The holder's writes to the lock's process-wide settings come before the next test's.
        join_thread(this);
    }

    bool startHolding()
    {
        start();
        return m_ready.tryAcquire(1, 5000) && m_taken;
    }
    int showRequests() const { return m_shows; }

protected:
    void run() override
    {
        MachineLock::set_role(m_role);
        MachineLock lock;
        QString holder;
        m_taken = lock.acquire(&holder);
        lock.on_show_request([this] { ++m_shows; });
        if (m_ending_ms >= 0) {
            lock.mark_ending();
            m_ready.release();
            QThread::msleep(m_ending_ms);
            return;
        }
        m_ready.release();
        exec();
    }

private:
    QString m_role;
    int m_ending_ms;
    QSemaphore m_ready;
    std::atomic<bool> m_taken { false };
    std::atomic<int> m_shows { 0 };
};

} // namespace

class tst_MachineLock : public QObject {
    Q_OBJECT

private slots:
    void init();
    void refusedRunLearnsTheHolder_data();
    void refusedRunLearnsTheHolder();
    void showRequestReachesTheHolder();
    void freedWithItsHolder();
    void endingHolderIsWaitedFor_data();
    void endingHolderIsWaitedFor();
    void otherProgramNamedAsItIs_data();
    void otherProgramNamedAsItIs();
};

void tst_MachineLock::init()
{
    MachineLock::set_name(QStringLiteral("velkora-test-lock-")
                          + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

void tst_MachineLock::refusedRunLearnsTheHolder_data()
{
    QTest::addColumn<QString>("role");
    QTest::newRow("a window") << "velkora-upgrade";
    QTest::newRow("a station") << "velkora-flash";
}

void tst_MachineLock::refusedRunLearnsTheHolder()
{
    QFETCH(QString, role);
    Holder holder(role);
    QVERIFY(holder.startHolding());

    MachineLock second;
    MachineLock::Holder who;
    QVERIFY(!second.acquire(&who));
    QCOMPARE(who.role, role);
    QVERIFY(who.same_user);
    QVERIFY2(
        who.text.contains(QStringLiteral("process %1 ").arg(QCoreApplication::applicationPid())),
        qPrintable(who.text));
    // The plain form velkora-flash has always had.
    QString text;
    QVERIFY(!second.acquire(&text));
    QCOMPARE(text, who.text);
}

void tst_MachineLock::showRequestReachesTheHolder()
{
    Holder holder(QStringLiteral("velkora-upgrade"));
    QVERIFY(holder.startHolding());
    QVERIFY(MachineLock::ask_holder_to_show());
    QTRY_COMPARE(holder.showRequests(), 1);
    // A run that only asks who holds it is no request to show.
    MachineLock second;
    QString text;
    QVERIFY(!second.acquire(&text));
    QTest::qWait(100);
    QCOMPARE(holder.showRequests(), 1);
}

void tst_MachineLock::freedWithItsHolder()
{
    {
        Holder holder(QStringLiteral("velkora-flash"));
        QVERIFY(holder.startHolding());
        QString text;
        QVERIFY(!MachineLock().acquire(&text));
    }
    // Nobody left to ask; the lock is free at once.
    QVERIFY(!MachineLock::ask_holder_to_show());
    MachineLock again;
    QString text;
    QVERIFY2(again.acquire(&text), qPrintable(text));
}

void tst_MachineLock::endingHolderIsWaitedFor_data()
{
    QTest::addColumn<int>("ending_ms");
    QTest::addColumn<int>("patience_ms");
    QTest::addColumn<bool>("taken");
    QTest::newRow("ends within the patience") << 300 << 10000 << true;
    QTest::newRow("ends too late") << 1500 << 200 << false;
    // One that serves is not waited for, whatever the patience.
    QTest::newRow("serves") << -1 << 60000 << false;
}

void tst_MachineLock::endingHolderIsWaitedFor()
{
    QFETCH(int, ending_ms);
    QFETCH(int, patience_ms);
    QFETCH(bool, taken);
    Holder holder(QStringLiteral("velkora-upgrade"), ending_ms);
    QVERIFY(holder.startHolding());

    MachineLock second;
    MachineLock::Holder who;
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(second.acquire_waiting(&who, patience_ms), taken);
    if (!taken) {
        QCOMPARE(who.ending(), ending_ms >= 0);
        QVERIFY2(waited.elapsed() < 30000, qPrintable(QString::number(waited.elapsed())));
    }
}

void tst_MachineLock::otherProgramNamedAsItIs_data()
{
    QTest::addColumn<QByteArray>("says");
    QTest::addColumn<QString>("shown");
    QTest::newRow("says nothing") << QByteArray()
                                  << "a program that is not velkora (\\x1b[31mevil\\x07, process ";
    QTest::newRow("says it is a station")
        << QByteArray("velkora-flash\n") << "\\x1b[31mevil\\x07 (process ";
}

// Any program can hold the lock's name and take any name: it reaches no terminal raw.
void tst_MachineLock::otherProgramNamedAsItIs()
{
    QFETCH(QByteArray, says);
    QFETCH(QString, shown);
    // The system's own, not a launcher that goes by the name it was started with.
    const QString python = QStandardPaths::findExecutable(
        QStringLiteral("python3"), { QStringLiteral("/usr/bin"), QStringLiteral("/bin") });
    if (python.isEmpty() || QSysInfo::kernelType() != QLatin1String("linux"))
        QSKIP("needs python3 on Linux");
    // The kernel names a process after the file it was started from, a link included.
    QTemporaryDir dir;
    const QString named = dir.filePath(QStringLiteral("\x1b[31mevil\x07"));
    QVERIFY(QFile::link(python, named));
    const char *script = "import socket, sys\n"
                         "s = socket.socket(socket.AF_UNIX)\n"
                         "s.bind('\\0' + sys.argv[1])\n"
                         "s.listen(8)\n"
                         "print('ready', flush=True)\n"
                         "while True:\n"
                         "    c, _ = s.accept()\n"
                         "    c.send(sys.argv[2].encode())\n";
    QProcess holder;
    holder.start(named,
                 { QStringLiteral("-c"), QString::fromLatin1(script), MachineLock::name(),
                   QString::fromLatin1(says) });
    QVERIFY(holder.waitForReadyRead(10000));

    MachineLock second;
    MachineLock::Holder who;
    QVERIFY(!second.acquire(&who));
    holder.kill();
    holder.waitForFinished(5000);
    QVERIFY2(who.text.startsWith(shown), qPrintable(who.text));
    QVERIFY(!holds_control_characters(who.text));
    QCOMPARE(who.velkora, !says.isEmpty());
}

QTEST_GUILESS_MAIN(tst_MachineLock)
#include "tst_machinelock.moc"
