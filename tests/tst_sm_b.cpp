// The upgrade state machine driven with recorded worker signals on a worker that never runs.

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "support/logrecorder.h"
#include "support/outputcapture.h"
#include "support/signalrecorder.h"

#include <QtTest>

#include <memory>

// Drives a Qt state machine by emitting its worker's signals by hand: a record is published on the
// worker, its connect signal is emitted, and the test waits until the machine's configuration
// holds the expected state. Rig owns the worker, the machine and a recorder of the machine's
// signals, and each test builds a fresh one. Table-driven tests cover single events, while longer
// ones follow whole sequences. The guards' trace lines are read from captured standard output. The
// metatype declaration lets DeviceInfo travel in a test data column.
Q_DECLARE_METATYPE(DeviceInfo)

namespace {

// Rig gives the machine this type unless a row passes another one; records with type 43 play the
// product it must turn down.
constexpr quint8 accepted_type = 132;
const QString desired_revision = QStringLiteral("3.1.0");

// The trace lines of the guards in what was written to the standard output; test-framework
// output that shares the stream is skipped.
QStringList trace_lines(const QByteArray &output)
{
    QStringList lines;
    for (const QByteArray &line : output.split('\n'))
        if (line.startsWith("device_has_valid_type("))
            lines << QString::fromLatin1(line);
    return lines;
}

// The type goes into the device, its OTP and its firmware block. Type 0 marks the OTP not valid,
// and an empty revision marks the firmware block not valid: device_record(132, "") has a valid OTP
// of type 132, but fw.valid false and fw.product.type 0.
DeviceInfo device_record(quint8 type, const QString &revision)
{
    DeviceInfo info;
    info.valid = true;
    info.device_type = type;
    info.otp.valid = type != 0;
    info.otp.product.type = type;
    info.FW_revision = revision;
    info.fw.valid = !revision.isEmpty();
    info.fw.product.type = revision.isEmpty() ? 0 : type;
    info.fw.revision = revision;
    return info;
}

DeviceInfo blank_record()
{
    DeviceInfo info;
    info.valid = true;
    info.otp.blank = true;
    return info;
}

// A device whose firmware block names another product: identification leaves the revision
// empty and marks the block not valid.
DeviceInfo foreign_firmware_record()
{
    // Starting from an empty revision leaves FW_revision empty and fw.valid false. Only the
    // block's own fields are then filled, so FW_revision is empty while fw.revision reads 1.4.2.
    DeviceInfo info = device_record(accepted_type, QString());
    info.fw.product.type = 43;
    info.fw.revision = QStringLiteral("1.4.2");
    return info;
}

// A worker that is never started, a machine following it, and the machine's signals in order.
struct Rig {
    explicit Rig(quint8 valid_type = accepted_type, const QString &desired = desired_revision)
        : worker(QStringLiteral("firmware.bin"), QStringLiteral("uploaded_FW.bin")),
          machine(&worker, valid_type, desired), emitted(&machine)
    {
    }

    bool start()
    {
        // A Qt state machine enters its initial state only once events are processed, so the wait
        // below has to spin the event loop. False after 2000 ms means B1 was not reached.
        machine.start();
        const bool entered = QTest::qWaitFor(
            [this] { return machine.configuration().contains(machine.B1); }, 2000);
        // Drops the signal emitted on entering B1, so that tests list only what follows.
        emitted.clear();
        return entered;
    }

    void device_connected(const DeviceInfo &info)
    {
        // The signal carries no record, so the record must be in place first; the other way round,
        // the machine could judge an older one.
        worker.publish_device_info(info);
        emit worker.sig_DevConn();
    }

    // Relies on object names such as "B1: No (DFU-SE) dev. conn.": the colon makes the whole short
    // name match. An unknown name gives nullptr, which no configuration contains, so in() is then
    // false.
    QState *state_named(const QString &name) const
    {
        for (QState *state : { machine.B1, machine.B2, machine.B3, machine.B4, machine.B6,
                               machine.B7, machine.B8, machine.B9 })
            if (state->objectName().startsWith(name + QLatin1Char(':')))
                return state;
        return nullptr;
    }

    // Leads a started machine from B1 to the named state with worker signals and clicks.
    void go_to(const QString &name)
    {
        // B3 is reached by way of B2, so both names need the differing revision. For "B1" no
        // condition here holds and the machine stays where start() left it. Callers wait with in()
        // afterwards.
        if (name == QLatin1String("B2") || name == QLatin1String("B3"))
            device_connected(device_record(accepted_type, QStringLiteral("2.7.0")));
        // The click follows without a wait, so the machine must already be in B2 when the connect
        // signal returns.
        if (name == QLatin1String("B3"))
            machine.do_download();
        // An equal revision leads to B4 first; the worker's comparison result then decides between
        // B6 and B7.
        if (name == QLatin1String("B4") || name == QLatin1String("B6")
            || name == QLatin1String("B7"))
            device_connected(device_record(accepted_type, desired_revision));
        if (name == QLatin1String("B6"))
            emit worker.sig_FwUploadedMatches();
        if (name == QLatin1String("B7"))
            emit worker.sig_FwUploadedDiffers();
        if (name == QLatin1String("B8"))
            device_connected(device_record(43, QStringLiteral("1.4.2")));
        if (name == QLatin1String("B9"))
            device_connected(blank_record());
    }

    bool in(const QString &name) const
    {
        return machine.configuration().contains(state_named(name));
    }

    // The order matters: members are built from top to bottom, the machine takes the worker's
    // address and the recorder the machine's. Destruction runs the other way, so nothing outlives
    // what it points to.
    SM_A worker;
    SM_B machine;
    SignalRecorder emitted;
};

// Supplies one row per state to the doDownload and noDevConn tables. Each name must be known to
// state_named() and reachable by go_to().
const QStringList all_states
    = { QStringLiteral("B1"), QStringLiteral("B2"), QStringLiteral("B3"), QStringLiteral("B4"),
        QStringLiteral("B6"), QStringLiteral("B7"), QStringLiteral("B8"), QStringLiteral("B9") };

// Must equal the printed line exactly: trace(132, true, 43) gives "device_has_valid_type(132):
// valid 1, device_type: 43".
QString trace(quint8 valid_type, bool valid, quint8 type)
{
    return QStringLiteral("device_has_valid_type(%1): valid %2, device_type: %3")
        .arg(valid_type)
        .arg(valid ? 1 : 0)
        .arg(type);
}

} // namespace

// QtTest calls the slot ending in _data first to fill a table, then runs the slot of the same name
// once per row.
class tst_SM_B : public QObject {
    Q_OBJECT

private slots:
    void startsInB1();
    void judgesDevice_data();
    void judgesDevice();
    void doDownload_data();
    void doDownload();
    void noDevConn_data();
    void noDevConn();
    void devConnIgnoredInB2();
    void upgradeCourse();
    void debugTrace();
};

void tst_SM_B::startsInB1()
{
    Rig rig;
    // Rig::start() is not used here, because it clears the very signal that is checked below.
    rig.machine.start();
    QTRY_VERIFY(rig.machine.configuration().contains(rig.machine.B1));
    QCOMPARE(rig.emitted.names(), QStringList { QStringLiteral("UpgradeImpossible") });
    QCOMPARE(rig.machine.configuration().size(), 1);
    QCOMPARE(rig.machine.B1->objectName(), QStringLiteral("B1: No (DFU-SE) dev. conn."));
    QCOMPARE(rig.machine.B9->objectName(),
             QStringLiteral("B9: Conn. to (DFU-SE) dev. with Empty OTP."));
}

// Each row gives a record shown to a machine in B1, then the expected state, signals in order,
// guard traces in order, and the request left on the worker, 0 where nothing is asked of it.
void tst_SM_B::judgesDevice_data()
{
    QTest::addColumn<DeviceInfo>("record");
    QTest::addColumn<int>("validType");
    QTest::addColumn<QString>("desired");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QStringList>("traces");
    QTest::addColumn<int>("request");

    const QString d = desired_revision;
    const QString rejected = trace(accepted_type, true, 43);
    const QString accepted = trace(accepted_type, true, accepted_type);

    // The number of traces tells how often the type guard ran before a transition was taken: not
    // at all for B9, once for B8, twice for B2, three times for B4. Reordering the guards can
    // change these lists although the state reached stays the same.
    QTest::newRow("blank OTP") << blank_record() << int(accepted_type) << d << "B9"
                               << QStringList { "DeviceConnected", "UpgradeImpossible",
                                                "DifferingRevision" }
                               << QStringList() << 0;
    // Revision 1.4.2 differs as well, yet DifferingRevision is not expected: the product is judged
    // first.
    QTest::newRow("other product")
        << device_record(43, QStringLiteral("1.4.2")) << int(accepted_type) << d << "B8"
        << QStringList { "DeviceConnected", "InvalidProduct" } << QStringList { rejected } << 0;
    QTest::newRow("differing revision")
        << device_record(accepted_type, QStringLiteral("2.7.0")) << int(accepted_type) << d << "B2"
        << QStringList { "DeviceConnected", "UpgradePossible", "DifferingRevision" }
        << QStringList { accepted, accepted } << 0;
    // An empty revision counts as differing from 3.1.0.
    QTest::newRow("missing firmware block")
        << device_record(accepted_type, QString()) << int(accepted_type) << d << "B2"
        << QStringList { "DeviceConnected", "UpgradePossible", "DifferingRevision" }
        << QStringList { accepted, accepted } << 0;
    // The block's type 43 does not lead to B8, since the guard looks at the device type, 132.
    QTest::newRow("foreign firmware block")
        << foreign_firmware_record() << int(accepted_type) << d << "B2"
        << QStringList { "DeviceConnected", "UpgradePossible", "DifferingRevision" }
        << QStringList { accepted, accepted } << 0;
    // An equal revision is not taken as proof of equal contents, so the machine asks the worker to
    // verify.
    QTest::newRow("equal revision")
        << device_record(accepted_type, d) << int(accepted_type) << d << "B4"
        << QStringList { "DeviceConnected", "UploadingVerifying" }
        << QStringList { accepted, accepted, accepted } << int(verify_request);
    // Identification failed to make a record: no guard holds and nothing is announced.
    QTest::newRow("record not valid")
        << DeviceInfo() << int(accepted_type) << d << "B1" << QStringList()
        << QStringList { trace(accepted_type, false, 0), trace(accepted_type, false, 0) } << 0;
    // An embedded image without an information block accepts type 0 and an empty revision.
    const QString type0 = trace(0, true, 0);
    // Type 0 matches 0 and the empty revisions compare equal, so this takes the same road as an
    // equal revision. The record's otp.valid is false, which does not keep it out of B4.
    QTest::newRow("invalid embedded image")
        << device_record(0, QString()) << 0 << QString() << "B4"
        << QStringList { "DeviceConnected", "UploadingVerifying" }
        << QStringList { type0, type0, type0 } << int(verify_request);
}

void tst_SM_B::judgesDevice()
{
    QFETCH(DeviceInfo, record);
    QFETCH(int, validType);
    QFETCH(QString, desired);
    QFETCH(QString, state);
    QFETCH(QStringList, emitted);
    QFETCH(QStringList, traces);
    QFETCH(int, request);

    Rig rig(quint8(validType), desired);
    QVERIFY(rig.start());
    // Created after the start, so it holds the messages of this connection only.
    LogRecorder log;
    QStringList printed;
    {
        OutputCapture capture(OutputCapture::StandardOutput);
        rig.device_connected(record);
        // The capture ends before the event loop runs again, so the guards must print while the
        // signal is being emitted.
        printed = trace_lines(capture.finish());
    }
    // For the row that stays in B1 this holds at once; its traces are what show that the record
    // was judged at all.
    QTRY_VERIFY(rig.in(state));
    QCOMPARE(rig.machine.configuration().size(), 1);
    QCOMPARE(rig.emitted.names(), emitted);
    QCOMPARE(printed, traces);
    QCOMPARE(rig.worker.current_request(), request);

    if (state != QLatin1String("B1")) {
        QCOMPARE(rig.machine.device_info.device_type, record.device_type);
        QCOMPARE(rig.machine.device_info.FW_revision, record.FW_revision);
        QCOMPARE(rig.machine.device_info.otp.blank, record.otp.blank);
        QVERIFY2(log.contains(QStringLiteral("info: Device connected with:\n ") + record.text()),
                 qPrintable(log.lines().join(QLatin1Char('|'))));
    }
}

void tst_SM_B::doDownload_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");

    for (const QString &state : all_states) {
        // A device without a product identity (B9) is never written.
        const bool honoured = state == QLatin1String("B2") || state == QLatin1String("B7");
        QTest::addRow("in %s", qPrintable(state)) << state << (honoured ? "B3" : state);
    }
}

void tst_SM_B::doDownload()
{
    QFETCH(QString, from);
    QFETCH(QString, to);

    Rig rig;
    QVERIFY(rig.start());
    rig.go_to(from);
    QTRY_VERIFY(rig.in(from));
    // Not always 0: on the way to B4 the machine has already left verify_request, and the idle
    // worker never takes it.
    const int request_before = rig.worker.current_request();
    rig.emitted.clear();

    rig.machine.do_download();
    QTRY_VERIFY(rig.in(to));
    // Nothing else is entered: the click's own signal is the only one.
    QCOMPARE(rig.emitted.names(), QStringList { QStringLiteral("DoDownload") });
    // The row that starts in B3 also ends there, but its click is ignored, so it is compared with
    // the earlier request instead.
    if (to == QLatin1String("B3") && from != to)
        QCOMPARE(rig.worker.current_request(), int(download_request));
    else
        QCOMPARE(rig.worker.current_request(), request_before);
}

void tst_SM_B::noDevConn_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");

    for (const QString &state : all_states) {
        // B1 has no device to lose, and B4 holds on until the comparison result arrives.
        const bool ignored = state == QLatin1String("B1") || state == QLatin1String("B4");
        QTest::addRow("in %s", qPrintable(state)) << state << (ignored ? state : "B1");
    }
}

void tst_SM_B::noDevConn()
{
    QFETCH(QString, from);
    QFETCH(QString, to);

    Rig rig;
    QVERIFY(rig.start());
    rig.go_to(from);
    QTRY_VERIFY(rig.in(from));
    rig.emitted.clear();

    emit rig.worker.sig_NoDevConn();
    QTRY_VERIFY(rig.in(to));
    if (to == from) {
        // Entering B1 again would emit UpgradeImpossible, so silence shows that the state was not
        // re-entered.
        QVERIFY(rig.emitted.names().isEmpty());
    } else {
        QCOMPARE(rig.emitted.names(), QStringList { QStringLiteral("UpgradeImpossible") });
        // Back in B1 the snapshot of the device is gone.
        QVERIFY(!rig.machine.device_info.valid);
        QVERIFY(rig.machine.device_info.FW_revision.isEmpty());
        QCOMPARE(rig.machine.device_info.device_type, quint8(0));
    }
}

void tst_SM_B::devConnIgnoredInB2()
{
    Rig rig;
    QVERIFY(rig.start());
    rig.go_to(QStringLiteral("B2"));
    QTRY_VERIFY(rig.in(QStringLiteral("B2")));
    rig.emitted.clear();

    QStringList printed;
    {
        OutputCapture capture(OutputCapture::StandardOutput);
        rig.device_connected(device_record(43, QStringLiteral("1.4.2")));
        // No state change can be waited for here, so a fixed time is given for a wrong reaction to
        // show.
        QTest::qWait(50);
        printed = trace_lines(capture.finish());
    }
    QVERIFY(rig.in(QStringLiteral("B2")));
    QVERIFY(rig.emitted.names().isEmpty());
    // No trace means that the guard was not even asked; the snapshot below is still that of the
    // first device.
    QVERIFY(printed.isEmpty());
    QCOMPARE(rig.machine.device_info.device_type, accepted_type);
    QCOMPARE(rig.machine.device_info.FW_revision, QStringLiteral("2.7.0"));
}

// The road of one upgrade as the machine sees it, with both comparison outcomes.
void tst_SM_B::upgradeCourse()
{
    Rig rig;
    QVERIFY(rig.start());

    rig.device_connected(device_record(accepted_type, QStringLiteral("2.7.0")));
    QTRY_VERIFY(rig.in(QStringLiteral("B2")));
    rig.machine.do_download();
    QTRY_VERIFY(rig.in(QStringLiteral("B3")));
    QCOMPARE(rig.worker.current_request(), int(download_request));

    // The worker takes the request, writes, and starts over.
    rig.worker.set_request(no_request);
    emit rig.worker.sig_FwDownloading();
    emit rig.worker.sig_FwDownloaded();
    // The progress signals do not leave B3; the loss of the device does.
    QVERIFY(rig.in(QStringLiteral("B3")));
    emit rig.worker.sig_NoDevConn();
    QTRY_VERIFY(rig.in(QStringLiteral("B1")));

    rig.device_connected(device_record(accepted_type, desired_revision));
    QTRY_VERIFY(rig.in(QStringLiteral("B4")));
    QCOMPARE(rig.worker.current_request(), int(verify_request));
    // Both signals arrive during verification and must leave B4 alone.
    emit rig.worker.sig_NoDevConn();
    emit rig.worker.sig_FwUploading();
    QTest::qWait(20);
    QVERIFY(rig.in(QStringLiteral("B4")));
    // Same revision but other contents: B7 offers the download again, and the click below takes
    // it.
    emit rig.worker.sig_FwUploadedDiffers();
    QTRY_VERIFY(rig.in(QStringLiteral("B7")));
    rig.machine.do_download();
    QTRY_VERIFY(rig.in(QStringLiteral("B3")));
    emit rig.worker.sig_NoDevConn();
    QTRY_VERIFY(rig.in(QStringLiteral("B1")));

    rig.device_connected(device_record(accepted_type, desired_revision));
    QTRY_VERIFY(rig.in(QStringLiteral("B4")));
    emit rig.worker.sig_FwUploadedMatches();
    QTRY_VERIFY(rig.in(QStringLiteral("B6")));
    emit rig.worker.sig_NoDevConn();
    QTRY_VERIFY(rig.in(QStringLiteral("B1")));

    // The list starts with the first device, because rig.start() dropped the first
    // UpgradeImpossible. Progress signals and the loss ignored in B4 leave no entry.
    const QStringList expected = {
        "DeviceConnected",   "UpgradePossible",    "DifferingRevision", // B2
        "DoDownload", // B3
        "UpgradeImpossible", // B1
        "DeviceConnected",   "UploadingVerifying", // B4
        "UpgradePossible",   "FwDiffers", // B7
        "DoDownload", // B3
        "UpgradeImpossible", // B1
        "DeviceConnected",   "UploadingVerifying", // B4
        "FwMatches", // B6
        "UpgradeImpossible", // B1
    };
    QCOMPARE(rig.emitted.names(), expected);
}

void tst_SM_B::debugTrace()
{
    LogRecorder log;
    Rig rig;
    // Connected before the start, so that the first entry into B1 is traced too.
    rig.machine.add_debug_connections();
    QVERIFY(rig.start());
    rig.go_to(QStringLiteral("B2"));
    QTRY_VERIFY(rig.in(QStringLiteral("B2")));
    emit rig.worker.sig_NoDevConn();
    QTRY_VERIFY(rig.in(QStringLiteral("B1")));
    // go_to() works from B1 only, hence the return there first.
    rig.go_to(QStringLiteral("B9"));
    QTRY_VERIFY(rig.in(QStringLiteral("B9")));

    QStringList lines = log.lines();
    // Other messages, such as the "Device connected with" text, reach the same log and are
    // dropped.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) { return !line.contains("SM_B:"); }),
                lines.end());
    // A state's signals come before its "entered" line. The inner quotes are those QDebug puts
    // around a QString.
    const QStringList expected = {
        "info: SM_B: Add connections to show emitted signals",
        "debug: \"SM_B: /sig_UpgradeImpossible\"",
        "debug: \"SM_B: entered B1: No (DFU-SE) dev. conn.\"",
        "debug: \"SM_B: /sig_DeviceConnected\"",
        "debug: \"SM_B: /sig_UpgradePossible\"",
        "debug: \"SM_B: /sig_DifferingRevision\"",
        "debug: \"SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.\"",
        "debug: \"SM_B: /sig_UpgradeImpossible\"",
        "debug: \"SM_B: entered B1: No (DFU-SE) dev. conn.\"",
        "debug: \"SM_B: /sig_DeviceConnected\"",
        // B9 has no "entered" line.
        "debug: \"SM_B: /sig_UpgradeImpossible\"",
        "debug: \"SM_B: /sig_DifferingRevision\"",
    };
    QCOMPARE(lines, expected);
}

// The state machine needs an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(tst_SM_B)
#include "tst_sm_b.moc"
