// Debian's dfu-util, unmodified, against the emulated STM32F4 DFU bootloader (tests/usbemu): the
// listing, reads, writes and exit codes that the program relies on.

#include "devicestate.h"
#include "support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// TEST_BINARY_DIR and TEST_PAYLOAD_DIR are string literals set by the build and joined to the text
// after them. The order of these constants matters, as the next two are built from emulator_dir
// when the program starts.
const QString emulator_dir = QStringLiteral(TEST_BINARY_DIR "/usbemu");
const QString library_dir = emulator_dir + QStringLiteral("/lib");
const QString ctl_program = emulator_dir + QStringLiteral("/usbemu-ctl");
const QString payload_bin = QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin");
const QString payload_dfu = QStringLiteral(TEST_PAYLOAD_DIR "/firmware.dfu");

// The exit code stays -1 unless the process ended normally, so a run that timed out or crashed
// matches none of the codes the tests expect.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // Standard error follows all of standard output here, so the order of the text says nothing
    // about which message came first.
    QString text() const { return QString::fromLocal8Bit(out + err); }
};

// A fixed seed gives the same bytes in each run, which keeps failures repeatable; different seeds
// make the contents of devices and images distinguishable. The array may start uninitialized
// because the loop sets all of it.
QByteArray random_bytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// dfu-util prints one such line per alternate setting, so an emulated device adds four lines to
// the result, not one. Standard error is not searched.
QStringList found_lines(const Run &run)
{
    static const QRegularExpression dfu_line(
        QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200"));
    QStringList lines;
    for (const QString &line : QString::fromLocal8Bit(run.out).split(QLatin1Char('\n'))) {
        if (dfu_line.match(line).hasMatch())
            lines << line;
    }
    return lines;
}

// Gives an empty string if the line has no serial in hexadecimal digits, which then fails the
// callers' comparisons.
QString serial_of(const QString &line)
{
    static const QRegularExpression serial(QStringLiteral("serial=\"([0-9a-fA-F]+)\""));
    return serial.match(line).captured(1);
}

} // namespace

// Each test works on emulated devices whose state lives in a temporary directory. ctl() arranges
// and inspects that state through usbemu-ctl, dfu() runs the real dfu-util against it, and the
// test compares what the tool reports with what the state holds. Starting and finishing dfu-util
// are separate steps so that several can run at once.
class tst_UsbEmu : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listsEmulatedDevices_data();
    void listsEmulatedDevices();
    void listsEachDeviceAtItsPort();
    void selectsOneOfSeveral_data();
    void selectsOneOfSeveral();
    void uploadsMemory_data();
    void uploadsMemory();
    void writesRawImageAndLeaves();
    void acceptsDfuseFile();
    void exitCodes_data();
    void exitCodes();
    void recoversFromFailedWrite_data();
    void recoversFromFailedWrite();
    void writesDevicesInParallel();
    void racesOnOneDevice();
    void updatesSafelyUnderRaces();
    void takesRealisticTime_data();
    void takesRealisticTime();

private:
    int ctl(const QStringList &args);
    int ctl(int device, const QStringList &args);
    QList<QByteArray> setUpThreeDevices();
    Run dfu(const QStringList &args);
    void startDfu(QProcess *p, const QStringList &args);
    Run finishDfu(QProcess *p);
    QByteArray flashOf(int device);

    QString m_dfuUtil;
    // Owns the directory with the emulator's state and all files a test reads or writes; replacing
    // or resetting it deletes them.
    QScopedPointer<QTemporaryDir> m_dir;
    // Handed to usbemu-ctl as an argument and to dfu-util's process through the environment; both
    // must get the same path to see the same devices.
    QString m_state;
};

void tst_UsbEmu::initTestCase()
{
    m_dfuUtil = QStringLiteral("/usr/bin/dfu-util");
    QVERIFY2(QFile::exists(m_dfuUtil), "Debian's dfu-util package is not installed");
    // The file has to bear libusb's own library name, since the dynamic linker looks for that name
    // in library_dir when dfu-util starts.
    QVERIFY2(QFile::exists(library_dir + QStringLiteral("/libusb-1.0.so.0")),
             qPrintable(QStringLiteral("emulator library missing in ") + library_dir));
    QVERIFY2(QFile::exists(ctl_program), qPrintable(ctl_program + QStringLiteral(" missing")));
    QVERIFY(QFile::exists(payload_bin));
    QVERIFY(QFile::exists(payload_dfu));
    // Only the dfu-util children may load the emulator, never this process.
    QVERIFY(!read_file(QStringLiteral("/proc/self/maps")).contains(library_dir.toLocal8Bit()));
}

// Builds a new state with one device before each test function and data row, so faults, serials
// and flash contents do not carry over.
void tst_UsbEmu::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_state = m_dir->filePath(QStringLiteral("state"));
    QCOMPARE(ctl({ QStringLiteral("init") }), 0);
    // Keeps the absence after a leave request short. writesRawImageAndLeaves() sets a longer one
    // because it has to look at the bus while the device is gone.
    QCOMPARE(ctl({ QStringLiteral("leave-time"), QStringLiteral("600") }), 0);
}

void tst_UsbEmu::cleanup()
{
    m_dir.reset();
}

// Returns the exit code of usbemu-ctl, or -1 if it could not start, hung or crashed. Callers
// compare with a definite code, as 0 is not the only useful answer: "present" gives 1 for a device
// that is off the bus.
int tst_UsbEmu::ctl(const QStringList &args)
{
    QProcess p;
    p.setProgram(ctl_program);
    p.setArguments(QStringList { QStringLiteral("--state"), m_state } + args);
    // Messages of usbemu-ctl go straight to the test's own error output, where they explain a
    // failed comparison of the exit code.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Puts the device in front of the command; the other overload then adds the state, giving for
// example "--state S --device 2 port 3-1.4.2".
int tst_UsbEmu::ctl(int device, const QStringList &args)
{
    return ctl(QStringList { QStringLiteral("--device"), QString::number(device) } + args);
}

// Devices 1 to 3, each with its own OTP contents (returned); device 2 moved to another bus.
QByteArray tst_UsbEmu::flashOf(int device)
{
    // One file name per device, so that reading several devices in one test does not overwrite an
    // earlier result.
    const QString file = m_dir->filePath(QStringLiteral("flash%1.out").arg(device));
    // A failed read gives an empty array, which the callers notice by its size or by comparing the
    // contents.
    return ctl(device, { QStringLiteral("read-flash"), file }) == 0 ? read_file(file)
                                                                    : QByteArray();
}

// Adds two devices to the one from init(), gives all three their own OTP contents and returns
// these in device order. An empty list reports a failed step, so callers check for a size of 3
// before they index it.
QList<QByteArray> tst_UsbEmu::setUpThreeDevices()
{
    QList<QByteArray> otps;
    for (int device = 1; device <= 3; ++device) {
        if (device > 1 && ctl({ QStringLiteral("add") }) != 0)
            return {};
        // 528 bytes are the whole OTP area as the device describes it, 512 and 16. The seeds 11 to
        // 13 differ, so an upload reveals which device served it.
        otps << random_bytes(528, quint32(10 + device));
        const QString file = m_dir->filePath(QStringLiteral("otp%1.in").arg(device));
        if (!write_file(file, otps.last())
            || ctl(device, { QStringLiteral("write-otp"), file }) != 0)
            return {};
    }
    // Device 2 leaves port 1-2.2 for another bus and takes address 17, while devices 1 and 3 keep
    // theirs. Nothing is then left at the old path, which selectsOneOfSeveral() relies on.
    if (ctl(2, { QStringLiteral("port"), QStringLiteral("3-1.4.2") }) != 0
        || ctl(2, { QStringLiteral("address"), QStringLiteral("17") }) != 0)
        return {};
    return otps;
}

// Starts dfu-util and returns without waiting. The caller keeps the QProcess alive and passes it
// to finishDfu().
void tst_UsbEmu::startDfu(QProcess *p, const QStringList &args)
{
    // The changed environment belongs to the child. Setting it for the test process would be
    // wrong, as initTestCase() checks that the emulator is not loaded here.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), library_dir);
    env.insert(QStringLiteral("VELKORA_USBEMU_STATE"), m_state);
    p->setProcessEnvironment(env);
    // File names in the arguments are relative, so uploads land in the temporary directory and
    // images are looked up there.
    p->setWorkingDirectory(m_dir->path());
    p->start(m_dfuUtil, args);
}

// Waits up to 30 seconds. After a timeout the process is killed and waited for, so that it cannot
// go on changing the state, and the Run comes back with exit code -1 and no output.
Run tst_UsbEmu::finishDfu(QProcess *p)
{
    Run run;
    if (!p->waitForFinished(30000)) {
        p->kill();
        p->waitForFinished();
        qWarning("dfu-util %s timed out", qPrintable(p->arguments().join(QLatin1Char(' '))));
        return run;
    }
    run.out = p->readAllStandardOutput();
    run.err = p->readAllStandardError();
    // A crash also leaves a number in exitCode(), so the exit status has to be checked before the
    // code is used.
    run.exitCode = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    return run;
}

Run tst_UsbEmu::dfu(const QStringList &args)
{
    QProcess p;
    startDfu(&p, args);
    return finishDfu(&p);
}

void tst_UsbEmu::listsEmulatedDevices_data()
{
    QTest::addColumn<int>("devices");
    QTest::newRow("one device") << 1;
    QTest::newRow("two devices") << 2;
}

// Sets known serials, then checks each line's place, alternate setting and name. The second device
// goes to the next port, 1-2.2.
void tst_UsbEmu::listsEmulatedDevices()
{
    QFETCH(int, devices);
    QCOMPARE(ctl({ QStringLiteral("serial"), QStringLiteral("208338865643") }), 0);
    if (devices == 2)
        QCOMPARE(ctl({ QStringLiteral("add"), QStringLiteral("377936813435") }), 0);

    const Run run = dfu({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = found_lines(run);
    QCOMPARE(lines.size(), 4 * devices);
    // In the order of the listing, from alternate setting 3 down to 0, so that the index i % 4
    // picks the name.
    const QStringList names = {
        QStringLiteral("@Device Feature/0xFFFF0000/01*004 e"),
        QStringLiteral("@OTP Memory /0x1FFF7800/01*512 e,01*016 e"),
        QStringLiteral("@Option Bytes  /0x1FFFC000/01*016 e"),
        QStringLiteral("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"),
    };
    // dfu-util prints the device it found last first, and each device's alternate settings
    // from the highest down.
    const QStringList serials = devices == 1
        ? QStringList { QStringLiteral("208338865643") }
        : QStringList { QStringLiteral("377936813435"), QStringLiteral("208338865643") };
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        QCOMPARE(serial_of(line), serials[i / 4]);
        QVERIFY2(
            line.contains(QStringLiteral(", cfg=1, intf=0, path=\"1-2.%1\", alt=%2, name=\"%3\"")
                              .arg(devices - i / 4)
                              .arg(3 - i % 4)
                              .arg(names[i % 4])),
            qPrintable(line));
    }
}

void tst_UsbEmu::listsEachDeviceAtItsPort()
{
    QCOMPARE(setUpThreeDevices().size(), 3);
    const Run run = dfu({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = found_lines(run);
    QCOMPARE(lines.size(), 12);
    // Indexed by device number less one; the second entry shows the move that setUpThreeDevices()
    // makes.
    const QStringList places = { QStringLiteral("devnum=5, cfg=1, intf=0, path=\"1-2.1\""),
                                 QStringLiteral("devnum=17, cfg=1, intf=0, path=\"3-1.4.2\""),
                                 QStringLiteral("devnum=7, cfg=1, intf=0, path=\"1-2.3\"") };
    for (const QString &line : lines) {
        // The serials differ in their last byte, which is the device number as an ASCII digit:
        // 3276375E3231 ends in 31, and 0x31 - 0x30 is device 1.
        const int device = serial_of(line).right(2).toInt(nullptr, 16) - 0x30;
        // Has to come before the lookup in places: a serial that cannot be read gives 0 - 0x30, an
        // index far outside the list.
        QVERIFY2(device >= 1 && device <= 3, qPrintable(line));
        QVERIFY2(line.contains(places[device - 1]), qPrintable(line));
    }

    // No two devices at one place: a taken port or bus address, or a path that is none.
    for (const char *args : { "port 1-2.1", "address 5", "port 1", "port 1-0.3", "port 1-2.x",
                              "port 1-1.1.1.1.1.1.1.1", "address 128" })
        QVERIFY2(ctl(3, QString::fromLatin1(args).split(QLatin1Char(' '))) != 0, args);
    // A refused command must also leave no trace, so the whole listing is compared with the one
    // from before.
    const QStringList again = found_lines(dfu({ QStringLiteral("-l") }));
    QCOMPARE(again, lines);
}

void tst_UsbEmu::selectsOneOfSeveral_data()
{
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<int>("device"); // 0: none
    QTest::newRow("path") << QStringList { QStringLiteral("-p"), QStringLiteral("1-2.3") } << 3;
    QTest::newRow("moved path") << QStringList { QStringLiteral("-p"), QStringLiteral("3-1.4.2") }
                                << 2;
    QTest::newRow("serial") << QStringList { QStringLiteral("-S"), QStringLiteral("3276375E3231") }
                            << 1;
    // Port 1-2.2 was device 2's before setUpThreeDevices() moved it, so a selection by the old
    // path must find nothing.
    QTest::newRow("path before the move")
        << QStringList { QStringLiteral("-p"), QStringLiteral("1-2.2") } << 0;
    QTest::newRow("unknown serial")
        << QStringList { QStringLiteral("-S"), QStringLiteral("3276375E3239") } << 0;
}

// Runs an upload with three devices on the bus and only the filter to tell them apart. The OTP
// contents show which device answered, so a wrong choice fails even though dfu-util reports
// success.
void tst_UsbEmu::selectsOneOfSeveral()
{
    QFETCH(QStringList, filter);
    QFETCH(int, device);
    const QList<QByteArray> otps = setUpThreeDevices();
    QCOMPARE(otps.size(), 3);

    const Run run = dfu(QStringList { QStringLiteral("-d"), QStringLiteral("0483") } + filter
                        + QStringList { QStringLiteral("-a"), QStringLiteral("2"),
                                        QStringLiteral("-s"), QStringLiteral("0x1FFF7800:528"),
                                        QStringLiteral("-U"), QStringLiteral("otp.bin") });
    const QByteArray uploaded = read_file(m_dir->filePath(QStringLiteral("otp.bin")));
    if (device == 0) {
        // Without a match dfu-util ends with 74, and it must not leave an empty otp.bin that could
        // pass for a result.
        QCOMPARE(run.exitCode, 74);
        QVERIFY2(run.err.contains("dfu-util: No DFU capable USB device available"),
                 run.err.constData());
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("otp.bin"))));
    } else {
        QVERIFY2(run.exitCode == 0, qPrintable(run.text()));
        QVERIFY(uploaded == otps[device - 1]);
    }
}

void tst_UsbEmu::uploadsMemory_data()
{
    QTest::addColumn<QString>("alt");
    QTest::addColumn<QString>("range");
    // The offset repeats the start address in the range, counted from the beginning of the area:
    // 0x0800F000 is 0xF000 into the flash.
    QTest::addColumn<int>("memoryOffset"); // within the OTP area or flash
    QTest::addColumn<int>("length");
    QTest::newRow("OTP block") << "2"
                               << "0x1FFF7800:512" << 0 << 512;
    QTest::newRow("firmware information block") << "0"
                                                << "0x08000000:2048" << 0 << 2048;
    // An odd length forces a short block at the end: 300001 bytes are 146 blocks of 2048 and a
    // last one of 993.
    QTest::newRow("read-back, short last block") << "0"
                                                 << "0x08000000:300001" << 0 << 300001;
    // The range begins in the last 16K sector, covers the whole 64K sector from 0x10000 and ends
    // at 0x23000, inside the first 128K sector, so it crosses two changes of sector size.
    QTest::newRow("across the 64K sector") << "0"
                                           << "0x0800F000:81920" << 0xF000 << 81920;
}

// Fills both memories with different random bytes through usbemu-ctl and reads a part back through
// dfu-util. Reading the wrong area or offset therefore shows in the comparison.
void tst_UsbEmu::uploadsMemory()
{
    QFETCH(QString, alt);
    QFETCH(QString, range);
    QFETCH(int, memoryOffset);
    QFETCH(int, length);
    const QByteArray otp = random_bytes(528, 1);
    // The size of the whole flash as the device describes it: 4 * 16K + 64K + 7 * 128K = 1024K.
    const QByteArray flash = random_bytes(1024 * 1024, 2);
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("otp.in")), otp));
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("flash.in")), flash));
    QCOMPARE(ctl({ QStringLiteral("write-otp"), m_dir->filePath(QStringLiteral("otp.in")) }), 0);
    QCOMPARE(ctl({ QStringLiteral("write-flash"), m_dir->filePath(QStringLiteral("flash.in")) }),
             0);

    const Run run
        = dfu({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), alt,
                QStringLiteral("-s"), range, QStringLiteral("-U"), QStringLiteral("upload.bin") });
    QVERIFY2(run.exitCode == 0, qPrintable(run.text()));
    QVERIFY(run.out.contains("Upload done."));
    const QByteArray &memory = alt == QLatin1String("2") ? otp : flash;
    const QByteArray uploaded = read_file(m_dir->filePath(QStringLiteral("upload.bin")));
    QCOMPARE(uploaded.size(), length);
    QVERIFY(uploaded == memory.mid(memoryOffset, length));
}

void tst_UsbEmu::writesRawImageAndLeaves()
{
    // An older firmware everywhere, so that what the write erases and keeps shows.
    const QByteArray old = random_bytes(1024 * 1024, 3);
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("old.bin")), old));
    QCOMPARE(ctl({ QStringLiteral("write-flash"), m_dir->filePath(QStringLiteral("old.bin")) }), 0);
    const QByteArray image = read_file(payload_bin);
    // Sector 6 runs from 256K to 384K, after four sectors of 16K, one of 64K and one of 128K. The
    // checks on erased and kept flash below use 384K as its end, so an image outside these limits
    // would need other numbers.
    QVERIFY(image.size() > 256 * 1024 && image.size() < 384 * 1024); // ends in sector 6
    QVERIFY(QFile::copy(payload_bin, m_dir->filePath(QStringLiteral("firmware.bin"))));
    // Longer than the value from init(), as usbemu-ctl and a whole run of dfu-util have to fit in
    // while the device is away.
    QCOMPARE(ctl({ QStringLiteral("leave-time"), QStringLiteral("1500") }), 0);

    const Run run
        = dfu({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                QStringLiteral("-D"), QStringLiteral("firmware.bin") });
    QVERIFY2(run.exitCode == 0, qPrintable(run.text()));
    // Matching the end of the output shows that dfu-util stops after the leave request and prints
    // nothing about the device going away.
    QVERIFY(run.out.endsWith("Submitting leave request...\nTransitioning to dfuMANIFEST state\n"));

    // Gone from the bus while the firmware runs ...
    QCOMPARE(ctl({ QStringLiteral("present") }), 1);
    const QStringList list = { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") };
    QCOMPARE(found_lines(dfu(list)).size(), 0);
    // ... then back in DFU mode with the new flash.
    QTRY_COMPARE_WITH_TIMEOUT(ctl({ QStringLiteral("present") }), 0, 5000);
    QCOMPARE(found_lines(dfu(list)).size(), 4);
    // Asks for exactly the image's length, so the uploaded file can be compared as a whole.
    const Run readBack = dfu({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                               QStringLiteral("0"), QStringLiteral("-s"),
                               QStringLiteral("0x08000000:%1").arg(image.size()),
                               QStringLiteral("-U"), QStringLiteral("uploaded_FW.bin") });
    QVERIFY2(readBack.exitCode == 0, qPrintable(readBack.text()));
    QVERIFY(read_file(m_dir->filePath(QStringLiteral("uploaded_FW.bin"))) == image);

    // Whole sectors were erased before writing: the rest of the last one is blank, the next one
    // still holds the old firmware.
    QCOMPARE(ctl({ QStringLiteral("read-flash"), m_dir->filePath(QStringLiteral("flash.out")) }),
             0);
    const QByteArray flash = read_file(m_dir->filePath(QStringLiteral("flash.out")));
    QCOMPARE(flash.size(), 1024 * 1024);
    QVERIFY(flash.left(image.size()) == image);
    // An erased flash byte reads 0xff. Old random bytes in this stretch would mean that just the
    // written part, not the sector, had been erased.
    QVERIFY(flash.mid(image.size(), 384 * 1024 - image.size())
            == QByteArray(384 * 1024 - image.size(), char(0xff)));
    QVERIFY(flash.mid(384 * 1024) == old.mid(384 * 1024));
}

// A DfuSe file carries its own target addresses, so the command has no -s. The flash is then
// compared with the raw image to show that both payload files hold the same firmware.
void tst_UsbEmu::acceptsDfuseFile()
{
    QVERIFY(QFile::copy(payload_dfu, m_dir->filePath(QStringLiteral("firmware.dfu"))));
    const Run run
        = dfu({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                QStringLiteral("0"), QStringLiteral("-D"), QStringLiteral("firmware.dfu") });
    QVERIFY2(run.exitCode == 0, qPrintable(run.text()));
    QVERIFY2(run.out.contains("Done parsing DfuSe file"), run.out.constData());
    // Even a warning about the file's suffix or format would fail this, not just an error.
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    const QByteArray image = read_file(payload_bin);
    QCOMPARE(ctl({ QStringLiteral("read-flash"), m_dir->filePath(QStringLiteral("flash.out")),
                   QString::number(image.size()) }),
             0);
    QVERIFY(read_file(m_dir->filePath(QStringLiteral("flash.out"))) == image);
    // Without ":leave" the device stays in DFU mode.
    QCOMPARE(ctl({ QStringLiteral("present") }), 0);
}

// Each row prepares the device with usbemu-ctl commands, runs one dfu-util command and names the
// exit code and a piece of the output.
void tst_UsbEmu::exitCodes_data()
{
    QTest::addColumn<QList<QStringList>>("setup"); // usbemu-ctl commands
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString list = QStringLiteral("-d 0483 -l");
    const QString otp = QStringLiteral("-d 0483 -a 2 -s 0x1FFF7800:512 -U otp.bin");
    const QString info = QStringLiteral("-d 0483 -a 0 -s 0x08000000:2048 -U info.bin");
    // 20000 bytes take ten blocks of 2048, so a fault at block 5 strikes with part of the upload
    // already done.
    const QString readBack = QStringLiteral("-d 0483 -a 0 -s 0x08000000:20000 -U fw.bin");
    const QString write = QStringLiteral("-d 0483 -a 0 -s 0x08000000:leave -D firmware.bin");
    const QString accessDenied = QStringLiteral(
        "dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)");
    const QString noDevice = QStringLiteral("dfu-util: No DFU capable USB device available");
    // Splits at single spaces without any quoting, so an argument in these rows cannot contain a
    // space.
    auto cmd = [](const char *line) { return QString::fromLatin1(line).split(QLatin1Char(' ')); };

    QTest::newRow("no device, upload")
        << QList<QStringList> { cmd("detach") } << info << 74 << noDevice;
    // A listing ends with 0 even without a device, where an upload gives 74. The exit code of a
    // listing therefore does not tell whether a device is there; its lines have to be counted.
    QTest::newRow("no device, list")
        << QList<QStringList> { cmd("detach") } << list << 0 << QString();
    QTest::newRow("two devices") << QList<QStringList> { cmd("add") } << otp << 74
                                 << "dfu-util: More than one DFU capable USB device found!";
    QTest::newRow("upload file exists")
        << QList<QStringList>() << QStringLiteral("-d 0483 -a 0 -s 0x08000000:2048 -U exists.bin")
        << 73 << "dfu-util: Cannot open file exists.bin for writing: File exists";
    QTest::newRow("access denied, upload") << QList<QStringList> { cmd("access deny") } << otp << 74
                                           << accessDenied + QLatin1Char('\n') + noDevice;
    // Here too the listing succeeds with 0, and the message is the one sign that a device is
    // present but cannot be opened.
    QTest::newRow("access denied, list")
        << QList<QStringList> { cmd("access deny") } << list << 0 << accessDenied;
    QTest::newRow("OTP read stalls")
        << QList<QStringList> { cmd("fault otp-read stall") } << otp << 74
        << "dfuse_upload: libusb_control_transfer returned -9 "
           "(LIBUSB_ERROR_PIPE)";
    QTest::newRow("OTP read fails") << QList<QStringList> { cmd("fault otp-read error") } << otp
                                    << 74 << "returned -1 (LIBUSB_ERROR_IO)";
    QTest::newRow("flash read fails at block 5")
        << QList<QStringList> { cmd("fault flash-read error 5") } << readBack << 74
        << "returned -1 (LIBUSB_ERROR_IO)";
    QTest::newRow("write error at block 3")
        << QList<QStringList> { cmd("fault flash-write error 3") } << write << 74
        << "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n"
           "dfu-util: Failed to write whole chunk: -1 of 2048 bytes";
    QTest::newRow("write stalls at block 5")
        << QList<QStringList> { cmd("fault flash-write stall 5") } << write << 74
        << "dfu-util: Error during download";
    QTest::newRow("device vanishes at block 7")
        << QList<QStringList> { cmd("fault flash-write vanish 7") } << write << 74
        << "returned -4 (LIBUSB_ERROR_NO_DEVICE)";
    QTest::newRow("leave not answered")
        << QList<QStringList> { cmd("fault leave vanish -1 1 500") } << write << 74
        << "dfu-util: Error during download get_status";
    // Real F4 bootloaders sometimes start in dfuERROR; dfu-util clears that and goes on.
    QTest::newRow("starts in dfuERROR") << QList<QStringList> { cmd("dfu-state 10 10") } << info
                                        << 0 << "Clearing status\nDetermining device status...";
}

void tst_UsbEmu::exitCodes()
{
    QFETCH(QList<QStringList>, setup);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    for (const QStringList &args : setup)
        QCOMPARE(ctl(args), 0);
    // Written for all rows, although one row alone names it as its target; the last check then
    // shows that no command replaced it.
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("exists.bin")), "old"));
    QVERIFY(QFile::copy(payload_bin, m_dir->filePath(QStringLiteral("firmware.bin"))));

    const Run run = dfu(command.split(QLatin1Char(' ')));
    // Puts the output into the failure message, since a wrong exit code alone does not say what
    // went wrong.
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QStringLiteral("exit code %1\n").arg(run.exitCode) + run.text()));
    QVERIFY2(run.text().contains(message), qPrintable(run.text()));
    // Holds for the listings as well: in those rows the device is detached or may not be opened.
    QVERIFY(found_lines(run).isEmpty());
    QCOMPARE(read_file(m_dir->filePath(QStringLiteral("exists.bin"))), QByteArray("old"));
}

// Block 75 begins 153600 bytes into the image, which is larger than 256K, so part of the firmware
// is written when the fault strikes. After an error the device stays on the bus; after "vanish" it
// has to be attached again.
void tst_UsbEmu::recoversFromFailedWrite_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<bool>("staysAway");
    QTest::newRow("write error half-way")
        << QStringList { QStringLiteral("fault"), QStringLiteral("flash-write"),
                         QStringLiteral("error"), QStringLiteral("75") }
        << false;
    QTest::newRow("unplugged half-way")
        << QStringList { QStringLiteral("fault"), QStringLiteral("flash-write"),
                         QStringLiteral("vanish"), QStringLiteral("75") }
        << true;
}

void tst_UsbEmu::recoversFromFailedWrite()
{
    QFETCH(QStringList, fault);
    QFETCH(bool, staysAway);
    // The fault is not removed before the second attempt, so that attempt can succeed only if the
    // first one used the fault up.
    QCOMPARE(ctl(fault), 0);
    QVERIFY(QFile::copy(payload_bin, m_dir->filePath(QStringLiteral("firmware.bin"))));
    const QStringList write
        = { QStringLiteral("-d"), QStringLiteral("0483"),        QStringLiteral("-a"),
            QStringLiteral("0"),  QStringLiteral("-s"),          QStringLiteral("0x08000000:leave"),
            QStringLiteral("-D"), QStringLiteral("firmware.bin") };
    const QStringList list = { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") };
    QCOMPARE(dfu(write).exitCode, 74);
    if (staysAway) {
        // The device must stay away by itself until "attach", unlike after a leave request, where
        // it returns on its own.
        QCOMPARE(found_lines(dfu(list)).size(), 0);
        QCOMPARE(ctl({ QStringLiteral("attach") }), 0);
    }
    // Still the same bootloader, ready for another attempt.
    const QStringList lines = found_lines(dfu(list));
    QCOMPARE(lines.size(), 4);
    QCOMPARE(serial_of(lines.first()), QStringLiteral("3276375E3231"));
    // The same command again, with no cleaning up in between: the new write has to erase what the
    // broken one left behind.
    const Run again = dfu(write);
    QVERIFY2(again.exitCode == 0, qPrintable(again.text()));
    const QByteArray image = read_file(payload_bin);
    QCOMPARE(ctl({ QStringLiteral("read-flash"), m_dir->filePath(QStringLiteral("flash.out")),
                   QString::number(image.size()) }),
             0);
    QVERIFY(read_file(m_dir->filePath(QStringLiteral("flash.out"))) == image);
}

void tst_UsbEmu::writesDevicesInParallel()
{
    // Four devices, each written at the same time by its own dfu-util, addressed by port.
    QList<QByteArray> images;
    for (int device = 1; device <= 4; ++device) {
        if (device > 1)
            QCOMPARE(ctl({ QStringLiteral("add") }), 0);
        // Sizes of 90000, 120000, 150000 and 180000 bytes and different seeds, so an image on the
        // wrong device shows in both contents and length.
        images << random_bytes(60000 + 30000 * device, quint32(20 + device));
        QVERIFY(
            write_file(m_dir->filePath(QStringLiteral("image%1.bin").arg(device)), images.last()));
    }
    QProcess processes[4];
    // All four are started before any is waited for; a wait inside this loop would run them one
    // after the other.
    for (int device = 1; device <= 4; ++device) {
        startDfu(&processes[device - 1],
                 { QStringLiteral("-p"), QStringLiteral("1-2.%1").arg(device), QStringLiteral("-a"),
                   QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                   QStringLiteral("-D"), QStringLiteral("image%1.bin").arg(device) });
    }
    for (QProcess &p : processes) {
        const Run run = finishDfu(&p);
        QVERIFY2(run.exitCode == 0, qPrintable(run.text()));
    }
    for (int device = 1; device <= 4; ++device) {
        const QByteArray &image = images[device - 1];
        const QByteArray flash = flashOf(device);
        QCOMPARE(flash.size(), 1024 * 1024);
        QVERIFY2(flash.left(image.size()) == image, qPrintable(QString::number(device)));
        // Beyond the image the flash must be blank to its end, which would also reveal stray
        // blocks from a longer image meant for another device.
        QVERIFY(flash.mid(image.size()) == QByteArray(flash.size() - image.size(), char(0xff)));
    }
}

void tst_UsbEmu::racesOnOneDevice()
{
    // Two writes of different images to one device at once: as on a real bus, the second
    // dfu-util cannot claim the interface while the first has it (or runs after it), and the
    // flash ends up holding one whole image.
    const QList<QByteArray> images
        = { read_file(payload_bin), random_bytes(read_file(payload_bin).size(), 30) };
    // Both images have the same length, so the final comparison covers the same stretch of flash
    // whichever one wins.
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("image0.bin")), images[0]));
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("image1.bin")), images[1]));
    QProcess processes[2];
    for (int i = 0; i < 2; ++i) {
        // No ":leave" here: the device stays in DFU mode, so the later dfu-util and the read at
        // the end can still find it.
        startDfu(&processes[i],
                 { QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                   QStringLiteral("0x08000000"), QStringLiteral("-D"),
                   QStringLiteral("image%1.bin").arg(i) });
    }
    QList<QByteArray> written;
    // Either one run is refused with 74 because the interface is busy, or both succeed one after
    // the other. The list then holds one or two images, and a mix of both in the flash matches
    // neither.
    for (int i = 0; i < 2; ++i) {
        const Run run = finishDfu(&processes[i]);
        if (run.exitCode == 0) {
            written << images[i];
        } else {
            QVERIFY2(run.exitCode == 74
                         && run.err.contains("Cannot claim interface - LIBUSB_ERROR_BUSY"),
                     qPrintable(run.text()));
        }
    }
    QVERIFY(!written.isEmpty());
    const QByteArray flash = flashOf(1).left(images[0].size());
    QVERIFY(written.contains(flash));

    // The device was left in dfuIDLE and serves the next run as usual.
    const Run next = dfu({ QStringLiteral("-a"), QStringLiteral("2"), QStringLiteral("-s"),
                           QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U"),
                           QStringLiteral("otp.bin") });
    QVERIFY2(next.exitCode == 0, qPrintable(next.text()));
    // dfu-util prints "Clearing status" when it finds the device in dfuERROR, as the last row of
    // exitCodes_data() shows, so its absence means the race left no error behind.
    QVERIFY2(!next.out.contains("Clearing status"), next.out.constData());
}

void tst_UsbEmu::updatesSafelyUnderRaces()
{
    // Four processes at once arm faults, use up the firings of one and program interleaved bytes
    // of the same flash blocks: no update may be lost, no firing used twice.
    const usbemu::DeviceState dev(QFile::encodeName(m_state).toStdString() + "/dev1", 1);
    // Being constants with known values, both can size an array and be used in the lambda below,
    // which captures nothing.
    const int processes = 4, rounds = 100;
    // Runs work(i) in processes children, started together; the number of those that failed.
    auto in_parallel = [](const std::function<bool(int)> &work) {
        // The pipe is a starting gate. A child's read() returns 0 once all write ends are closed,
        // which happens after the last fork, when the parent and the children have closed theirs.
        // Without it the first child could be done before the last one starts, and nothing would
        // race.
        int start[2];
        if (pipe(start) != 0)
            return processes;
        pid_t children[processes];
        for (int i = 0; i < processes; ++i) {
            children[i] = fork();
            if (children[i] == 0) {
                char c;
                // The child inherits a write end of its own; left open, it would keep all the
                // children waiting for good.
                close(start[1]);
                const bool started = read(start[0], &c, 1) == 0; // closed: go
                // _exit() skips destructors and exit handlers, so a child neither removes the
                // temporary directory nor writes the test's buffered output a second time.
                _exit(started && work(i) ? 0 : 1);
            }
        }
        close(start[0]);
        close(start[1]);
        int failed = 0;
        for (pid_t child : children) {
            int status = 0;
            // Counts a child that could not be waited for, was killed by a signal or returned
            // nonzero.
            failed += waitpid(child, &status, 0) != child || !WIFEXITED(status)
                || WEXITSTATUS(status) != 0;
        }
        return failed;
    };

    const int addsFailed = in_parallel([&](int i) {
        for (int k = 0; k < rounds; ++k) {
            // The block numbers do not overlap: child 2 uses 200 to 299. All 400 faults must be in
            // the list afterwards; two children saving over each other would leave fewer.
            if (!dev.add_fault(usbemu::Fault { "flash-read", "stall", i * rounds + k, 1, -1 }))
                return false;
        }
        return true;
    });
    QCOMPARE(addsFailed, 0);
    QCOMPARE(int(dev.faults().size()), processes * rounds);

    // One fault with 400 firings, exactly what four children with 100 takes use up. If two
    // children got the same firing, some would be left over and the list would not be empty.
    QVERIFY(dev.set_faults({ usbemu::Fault { "otp-read", "error", -1, processes * rounds, -1 } }));
    const int takesFailed = in_parallel([&](int) {
        usbemu::Fault fired;
        for (int k = 0; k < rounds; ++k) {
            if (!dev.take_fault("otp-read", 0, {}, &fired))
                return false;
        }
        return true;
    });
    QCOMPARE(takesFailed, 0);
    QVERIFY(dev.faults().empty());

    const int block = int(usbemu::transfer_size);
    const int writesFailed = in_parallel([&](int i) {
        std::vector<unsigned char> data(size_t(block), 0xff);
        // Child 2 sets bytes 2, 6, 10 and so on and leaves the rest at 0xff. Programming flash can
        // clear bits but not set them, so 0xff keeps what another child wrote there.
        for (int j = i; j < block; j += processes)
            data[size_t(j)] = uint8_t(i);
        bool verified = false; // not for the whole block: the others' bytes differ
        for (int k = 0; k < rounds; ++k) {
            // All children go through the same blocks in the same order, so they meet on one block
            // again and again. A read and write back that was not one step would undo the others'
            // bytes.
            if (!dev.program_memory(usbemu::flash_region, uint32_t(k * block), data.data(),
                                    data.size(), &verified))
                return false;
        }
        return true;
    });
    QCOMPARE(writesFailed, 0);
    QByteArray expected;
    // The bytes must read 0, 1, 2, 3, 0 and so on across all blocks. This holds over the block
    // borders as long as the transfer size is a multiple of the four processes.
    for (int j = 0; j < rounds * block; ++j)
        expected += char(j % processes);
    QVERIFY(flashOf(1).left(rounds * block) == expected);
}

// The last two rows settle how the settings combine: one device's timing leaves the others alone,
// and a device's own setting wins over the one for all.
void tst_UsbEmu::takesRealisticTime_data()
{
    QTest::addColumn<QList<QStringList>>("setup"); // usbemu-ctl commands
    QTest::addColumn<bool>("realistic");
    auto cmd = [](const char *line) { return QString::fromLatin1(line).split(QLatin1Char(' ')); };
    QTest::newRow("off by default") << QList<QStringList>() << false;
    QTest::newRow("all devices") << QList<QStringList> { cmd("timing realistic") } << true;
    QTest::newRow("this device") << QList<QStringList> { cmd("--device 1 timing realistic") }
                                 << true;
    QTest::newRow("another device")
        << QList<QStringList> { cmd("add"), cmd("--device 2 timing realistic") } << false;
    QTest::newRow("this device off, all realistic")
        << QList<QStringList> { cmd("timing realistic"), cmd("--device 1 timing off") } << false;
}

// Measures a whole run of dfu-util. Load on the machine can only lengthen it, so the lower limit
// for realistic timing needs one run, while the upper limit without it takes the best of several.
void tst_UsbEmu::takesRealisticTime()
{
    QFETCH(QList<QStringList>, setup);
    QFETCH(bool, realistic);
    for (const QStringList &args : setup)
        QCOMPARE(ctl(args), 0);
    const QByteArray image = random_bytes(2048, 40);
    QVERIFY(write_file(m_dir->filePath(QStringLiteral("block.bin")), image));
    const QStringList write
        = { QStringLiteral("-p"), QStringLiteral("1-2.1"),    QStringLiteral("-a"),
            QStringLiteral("0"),  QStringLiteral("-s"),       QStringLiteral("0x08000000"),
            QStringLiteral("-D"), QStringLiteral("block.bin") };
    // One block into the first sector: on an STM32F405 its erase alone takes 250 ms (typical).
    // Off, the same write is much faster; the best of three runs allows for a loaded machine.
    qint64 ms = std::numeric_limits<qint64>::max();
    // Without realistic timing the loop stops at the first run below 250 ms: times of 310 and 120
    // end it after the second with ms at 120. The huge start value lets the first run through.
    for (int attempt = 0; attempt < (realistic ? 1 : 3) && (realistic || ms >= 250); ++attempt) {
        QElapsedTimer timer;
        timer.start();
        const Run run = dfu(write);
        ms = std::min(ms, timer.elapsed());
        QVERIFY2(run.exitCode == 0, qPrintable(run.text()));
    }
    QVERIFY2(realistic ? ms >= 250 : ms < 250, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    // Checks the contents too, so that a quick run which wrote nothing cannot pass as a fast one.
    QVERIFY(flashOf(1).left(image.size()) == image);
}

QTEST_GUILESS_MAIN(tst_UsbEmu)
#include "tst_usbemu.moc"
