#include "device/usbbuswatch.h"
#include "engine/stopflag.h"

#include <QtTest>

#include <memory>
#include <thread>

// The watch's changes, counted in this thread: the watch tells from a thread of its own, and a
// QSignalSpy would count in that one.
class Changes : public QObject {
public:
    explicit Changes(UsbBusWatch &watch)
    {
        connect(&watch, &UsbBusWatch::changed, this, [this] { ++m_count; });
    }
    bool wait()
    {
        return QTest::qWaitFor([this] { return m_count > 0; }, 5000);
    }
    void clear() { m_count = 0; }

private:
    int m_count = 0;
};

// The watch of the USB device nodes, over a tree of its own, and the wake-up it causes.
class tst_UsbBusWatch : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_tree = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tree->isValid());
        m_bus = QDir(m_tree->path());
        QVERIFY(m_bus.mkdir(QStringLiteral("001")));
        usb_bus_watch::set_root(m_bus.path());
    }

    // Every way a unit's node comes or goes is told, a bus that appears later included.
    void toldOfEveryChange()
    {
        UsbBusWatch watch;
        QVERIFY(watch.watching());
        Changes changed(watch);
        const QString node = m_bus.filePath(QStringLiteral("001/005"));

        QVERIFY(QFile(node).open(QIODevice::WriteOnly));
        QVERIFY(changed.wait());
        changed.clear();
        QVERIFY(
            QFile::setPermissions(node, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QVERIFY(changed.wait());
        changed.clear();
        QVERIFY(QFile::remove(node));
        QVERIFY(changed.wait());

        QVERIFY(m_bus.mkdir(QStringLiteral("002")));
        QVERIFY(changed.wait());
        QTest::qWait(100); // the new bus folder is added to the watch
        changed.clear();
        QVERIFY(QFile(m_bus.filePath(QStringLiteral("002/001"))).open(QIODevice::WriteOnly));
        QVERIFY(changed.wait());
    }

    // Without a tree there is nothing to watch, and nothing fails: polling remains.
    void missingTreeWatchesNothing()
    {
        usb_bus_watch::set_root(m_bus.filePath(QStringLiteral("none")));
        UsbBusWatch watch;
        QVERIFY(!watch.watching());
    }

    // A nudge ends a sleep early without being taken for a stop.
    void nudgeEndsASleep()
    {
        StopFlag stop;
        bool stopped = true;
        QElapsedTimer slept;
        slept.start();
        std::thread sleeper([&] { stopped = stop.sleep(60000); });
        QTest::qWait(50);
        stop.nudge();
        sleeper.join();
        QVERIFY(!stopped);
        QVERIFY(slept.elapsed() < 30000);
        QVERIFY(!stop.requested());
    }

private:
    std::unique_ptr<QTemporaryDir> m_tree;
    QDir m_bus;
};

QTEST_GUILESS_MAIN(tst_UsbBusWatch)
#include "tst_usbbuswatch.moc"
