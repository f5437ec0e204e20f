// The worker thread and the state machine against a simulated device that appears, vanishes
// and is replaced many times a second, with a user who clicks whenever an upgrade is offered.
// Nothing may crash or hang, no write may reach a device other than one the machine judged
// upgradable, and once the device is gone the machine must be back in B1.
//
// VELKORA_STRESS_SECONDS sets the duration (default 60), VELKORA_STRESS_SEED the random seed.

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/workarea.h"
#include "info/fwinfo.h"
#include "support/files.h"
#include "support/simulatorsession.h"
#include "window/resources.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace {

qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// One kind of device the changer can attach: its OTP block and its flash.
struct DeviceKind {
    const char *otp;
    const char *flash;
    int weight;
};

const DeviceKind kinds[] = {
    { "otp_132", "fw_older", 50 }, // upgradable
    { "otp_132", "fw_current", 12 }, // current firmware: read back
    { "otp_132", "fw_current_corrupt", 8 }, // current revision, differs: upgrade offered
    { "otp_43", "fw_older", 10 }, // another product
    { "otp_blank", "fw_older", 10 }, // blank OTP: upgrade offered
    { "otp_132", "fw_foreign", 10 }, // another product's firmware
};

// Replaces the simulated device from its own thread, writing the simulator's state files
// the way the script reads them (each file replaced whole by a rename).
class DeviceChanger {
public:
    DeviceChanger(const QString &state_dir, quint32 seed) : m_dir(state_dir), m_random(seed)
    {
        for (const DeviceKind &kind : kinds) {
            for (const char *name : { kind.otp, kind.flash }) {
                const QByteArray image
                    = read_file(SimulatorSession::image_path(QLatin1String(name)));
                if (!image.isEmpty())
                    m_images.insert(QLatin1String(name), image);
            }
        }
    }
    ~DeviceChanger() { stop(); }

    bool images_loaded() const { return m_images.size() == 7; }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Detaches the device for good; call after stop().
    void detach() { write(QStringLiteral("devices"), "0\n"); }

    int appeared = 0;
    int vanished = 0;
    int replaced = 0;
    bool write_failed = false;

private:
    void run()
    {
        // Mostly quick changes, with a quiet spell now and then in which a write can reach
        // the device it was judged for.
        std::uniform_int_distribution<int> quick(15, 150);
        std::uniform_int_distribution<int> quiet(300, 900);
        std::uniform_int_distribution<int> percent(0, 99);
        bool attached = true;
        while (!m_stop) {
            const int pause = percent(m_random) < 15 ? quiet(m_random) : quick(m_random);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (attached && percent(m_random) < 30) {
                write(QStringLiteral("devices"), "0\n");
                attached = false;
                ++vanished;
                continue;
            }
            new_device();
            if (attached) {
                ++replaced;
            } else {
                write(QStringLiteral("devices"), "1\n");
                attached = true;
                ++appeared;
            }
        }
    }

    // Loads a device of a random kind under a serial number never used before.
    QString new_device()
    {
        int total = 0;
        for (const DeviceKind &kind : kinds)
            total += kind.weight;
        int pick = std::uniform_int_distribution<int>(0, total - 1)(m_random);
        const DeviceKind *chosen = &kinds[0];
        for (const DeviceKind &kind : kinds) {
            if (pick < kind.weight) {
                chosen = &kind;
                break;
            }
            pick -= kind.weight;
        }
        write(QStringLiteral("otp.bin"), m_images.value(QLatin1String(chosen->otp)));
        write(QStringLiteral("flash.bin"), m_images.value(QLatin1String(chosen->flash)));
        const QString serial = QStringLiteral("5E%1").arg(++m_serials, 10, 16, QLatin1Char('0'));
        write(QStringLiteral("serial"), serial.toLatin1() + '\n');
        return serial;
    }

    void write(const QString &name, const QByteArray &content)
    {
        QSaveFile file(m_dir + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()
            || !file.commit())
            write_failed = true;
    }

    QString m_dir;
    std::mt19937 m_random;
    QHash<QString, QByteArray> m_images;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    quint64 m_serials = 0;
};

// What the worker thread saw, recorded from its own signals (direct connections).
class WorkerLog {
public:
    struct Identified {
        QString serial;
        DeviceInfo info;
    };
    struct Download {
        quint64 identification;
        QString serial;
        qint64 ms;
    };

    void attach(SM_A *worker)
    {
        // Runs in the worker thread, which alone writes last_serial.
        QObject::connect(
            worker, &SM_A::sig_DevConn, worker,
            [this, worker] {
                const DeviceSnapshot snapshot = worker->published_device();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_identified.insert(snapshot.identification,
                                    { worker->last_serial, snapshot.info });
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &SM_A::sig_DeviceError, worker,
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_errors;
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &SM_A::sig_FwDownloading, worker,
            [this, worker] {
                const Download download { worker->published_device().identification,
                                          worker->last_serial, now_ms() };
                std::lock_guard<std::mutex> lock(m_mutex);
                m_downloads.append(download);
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &SM_A::sig_FwUploading, worker,
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_verifies;
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &SM_A::sig_A2_entered, worker,
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_scans;
            },
            Qt::DirectConnection);
    }

    QHash<quint64, Identified> identified() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_identified;
    }
    QVector<Download> downloads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downloads;
    }
    int errors() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    int verifies() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_verifies;
    }
    int scans() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_scans;
    }

private:
    // Touched only by the worker thread.
    mutable std::mutex m_mutex;
    QHash<quint64, Identified> m_identified;
    QVector<Download> m_downloads;
    int m_errors = 0;
    int m_verifies = 0;
    int m_scans = 0;
};

// A write that the simulated device received, from the script's log.
struct DeviceWrite {
    qint64 ms;
    QString serial;
};

QVector<DeviceWrite> read_device_writes(const QString &path)
{
    QVector<DeviceWrite> writes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return writes;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
        if (fields.size() >= 2)
            writes.append({ fields.at(0).toLongLong(), QString::fromLatin1(fields.at(1)) });
    }
    return writes;
}

// Thousands of tool runs would flood the log: only warnings and this test's own lines pass.
QtMessageHandler previous_handler = nullptr;

void quiet_handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtDebugMsg && (type != QtInfoMsg || text.startsWith(QLatin1String("stress:"))))
        previous_handler(type, context, text);
}

bool judged_upgradable(const QString &state)
{
    return state == QLatin1String("B2") || state == QLatin1String("B5")
        || state == QLatin1String("B7");
}

} // namespace

class tst_Stress : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void changingDevice();
};

void tst_Stress::initTestCase()
{
    init_resources();
    previous_handler = qInstallMessageHandler(quiet_handler);
    QVERIFY(extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, true));
    QVERIFY(desired_fw_info().valid);
}

void tst_Stress::changingDevice()
{
    const int seconds = qEnvironmentVariableIsSet("VELKORA_STRESS_SECONDS")
        ? qEnvironmentVariableIntValue("VELKORA_STRESS_SECONDS")
        : 60;
    const quint32 seed = qEnvironmentVariableIsSet("VELKORA_STRESS_SEED")
        ? quint32(qEnvironmentVariableIntValue("VELKORA_STRESS_SEED"))
        : quint32(now_ms());
    qInfo("stress: %d s, seed %u", seconds, seed);

    SimulatorSession simulator(QStringLiteral("upgradable"), true);
    QCOMPARE(simulator.setup_code(), 0);
    DeviceChanger changer(simulator.state_path(), seed);
    QVERIFY(changer.images_loaded());

    // Declared before the worker and the machine, whose connections use them.
    WorkerLog worker_log;
    struct Entry {
        QString state;
        quint64 identification;
        DeviceInfo info;
    };
    QVector<Entry> entries;
    QHash<quint64, QString> requested; // identification -> state the click came from
    int clicks = 0;
    std::mt19937 user(seed + 1);

    SM_A worker(work_path(firmware_bin), work_path(uploaded_fw));
    worker.idle_interval_ms = 20;
    worker.connected_interval_ms = 30;
    // A device taken away after its write is given up soon, as the intervals are short.
    worker.restart_times = { 1000, 3000, 50 };
    SM_B machine(&worker, desired_fw_info().product.type, desired_fw_info().revision);
    worker_log.attach(&worker);

    // The machine's side, in the GUI thread: every state entered with the identification it
    // judged, the identification each download request was made for, and a user who clicks
    // a short while after every offer of an upgrade.
    for (QState *state : { machine.B1, machine.B2, machine.B3, machine.B4, machine.B5, machine.B6,
                           machine.B7, machine.B8, machine.B9, machine.B10 }) {
        QObject::connect(state, &QState::entered, &machine, [&, state] {
            const QString name = state->objectName().left(2);
            const QString before = entries.isEmpty() ? QString() : entries.last().state;
            entries.append({ name, machine.judged_identification(), machine.device_info });
            if (name == QLatin1String("B3")) {
                requested.insert(machine.judged_identification(), before);
            } else if (judged_upgradable(name)) {
                QTimer::singleShot(std::uniform_int_distribution<int>(0, 60)(user), &machine, [&] {
                    ++clicks;
                    machine.do_download();
                });
            }
        });
    }
    QObject::connect(
        &machine, &QStateMachine::started, &machine, [&worker] { worker.start(); },
        Qt::DirectConnection);
    machine.start();
    changer.start();

    QElapsedTimer running;
    running.start();
    while (running.elapsed() < seconds * 1000 && !worker.isFinished())
        QTest::qWait(100);
    changer.stop();
    QVERIFY(!changer.write_failed);
    QVERIFY2(!worker.isFinished(), "the worker thread ended by itself");

    // With the device gone for good, the machine must settle in B1 and the worker keep
    // polling. A write or read-back under way ends first.
    changer.detach();
    QTRY_VERIFY_WITH_TIMEOUT(machine.configuration().contains(machine.B1), 15000);
    const int scans = worker_log.scans();
    QTRY_VERIFY_WITH_TIMEOUT(worker_log.scans() > scans + 3, 5000);
    QVERIFY(machine.configuration().contains(machine.B1));

    machine.stop();
    worker.request_stop();
    QVERIFY2(worker.wait(10000), "the worker did not stop");

    // Every write that reached the device was made for an identification that the machine
    // judged upgradable and asked to write, and reached the device of that identification,
    // unless the device was replaced between the worker's last look and the write.
    const QHash<quint64, WorkerLog::Identified> identified = worker_log.identified();
    const QVector<WorkerLog::Download> downloads = worker_log.downloads();
    const QVector<DeviceWrite> writes
        = read_device_writes(simulator.state_path() + QStringLiteral("/writes"));
    for (const WorkerLog::Download &download : downloads) {
        QVERIFY2(requested.contains(download.identification),
                 qPrintable(QStringLiteral("download for identification %1, never requested")
                                .arg(download.identification)));
        QVERIFY2(judged_upgradable(requested.value(download.identification)),
                 qPrintable(QStringLiteral("download requested from state %1")
                                .arg(requested.value(download.identification))));
        QVERIFY(identified.contains(download.identification));
        QCOMPARE(download.serial, identified.value(download.identification).serial);
    }
    for (const DeviceWrite &write : writes) {
        // The download that caused it is the last one started before it.
        const WorkerLog::Download *cause = nullptr;
        for (const WorkerLog::Download &download : downloads) {
            if (download.ms <= write.ms)
                cause = &download;
        }
        QVERIFY2(cause,
                 qPrintable(QStringLiteral("write to %1 without a download").arg(write.serial)));
        // The write names the judged device, so one swapped in since the worker's last
        // listing is refused by the tool.
        QVERIFY2(write.serial == cause->serial,
                 qPrintable(QStringLiteral("write to %1 while %2 was identified")
                                .arg(write.serial, cause->serial)));
    }
    // The machine judged each identification on the record the worker published for it.
    for (const Entry &entry : entries) {
        if (entry.state == QLatin1String("B1") || entry.state == QLatin1String("B3"))
            continue;
        QVERIFY2(identified.contains(entry.identification),
                 qPrintable(entry.state + QStringLiteral(" for an unknown identification")));
        QCOMPARE(entry.info.text(), identified.value(entry.identification).info.text());
        QCOMPARE(entry.info.otp.blank, identified.value(entry.identification).info.otp.blank);
    }

    QHash<QString, int> visits;
    for (const Entry &entry : entries)
        ++visits[entry.state];
    qInfo("stress: %d device changes (%d appeared, %d vanished, %d replaced), %d scans, "
          "%d identifications, %d identification errors, %d clicks, %d downloads, %d writes "
          "reaching the device, %d read-backs",
          changer.appeared + changer.vanished + changer.replaced, changer.appeared,
          changer.vanished, changer.replaced, worker_log.scans(), int(identified.size()),
          worker_log.errors(), clicks, int(downloads.size()), int(writes.size()),
          worker_log.verifies());
    qInfo("stress: states entered: B1 %d, B2 %d, B3 %d, B4 %d, B6 %d, B7 %d, B8 %d, B9 %d",
          visits.value(QStringLiteral("B1")), visits.value(QStringLiteral("B2")),
          visits.value(QStringLiteral("B3")), visits.value(QStringLiteral("B4")),
          visits.value(QStringLiteral("B6")), visits.value(QStringLiteral("B7")),
          visits.value(QStringLiteral("B8")), visits.value(QStringLiteral("B9")));
    // A run that never reached the interesting states proves nothing.
    if (seconds >= 20) {
        QVERIFY(identified.size() > 10);
        QVERIFY(!writes.isEmpty());
    }
}

QTEST_GUILESS_MAIN(tst_Stress)
#include "tst_stress.moc"
