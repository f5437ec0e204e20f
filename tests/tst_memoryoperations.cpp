/*
 * Tests the firmware file helpers and the device operations that run dfu-util against a simulated
 * device. A slot ending in _data supplies rows, and the slot of the same name without that ending
 * runs once for each row. Device tests first open a SimulatorSession for a named configuration,
 * then call the operation and judge it by its result, by the file read back into the work
 * directory or by the start messages a LogRecorder collected. Input files live in one temporary
 * directory shared by the whole run, so a test writes the files it needs before using them.
 */
#include "device/devicediscovery.h"
#include "device/memoryoperations.h"
#include "device/simulator.h"
#include "device/workarea.h"
#include "info/fwinfo.h"
#include "info/fwinfoblock.h"
#include "support/files.h"
#include "support/logrecorder.h"
#include "support/simulatorsession.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString embedded_image = QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin");

} // namespace

class tst_MemoryOperations : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_files;
    QString file(const QString &name) const { return m_files.filePath(name); }

    // Finds process starts through the log: info messages that begin with "Start " carry the
    // quoted argument list, so tests can check how often a command was started and with which
    // arguments.
    static QStringList started(const LogRecorder &log)
    {
        return log.texts(QtInfoMsg).filter(QRegularExpression(QStringLiteral("^Start ")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work_dir.isValid());
        QVERIFY(m_files.isValid());
        QVERIFY2(QFile::exists(simulator::simulator_script_path()),
                 qPrintable(simulator::simulator_script_path()));
    }

    void file_size_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        // -1 marks a path without a file to measure, including a directory, and stays distinct
        // from 0 for a file that exists but is empty.
        QTest::newRow("missing file") << "missing.bin" << -1;
        QTest::newRow("directory") << "a_directory" << -1;
        QTest::newRow("empty file") << "empty.bin" << 0;
        QTest::newRow("100 bytes") << "hundred.bin" << 100;
    }

    void file_size()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        // The result is not checked: from the second row on the directory already exists and
        // mkdir() returns false.
        QDir(m_files.path()).mkdir(QStringLiteral("a_directory"));
        QVERIFY(write_file(file(QStringLiteral("empty.bin")), QByteArray()));
        QVERIFY(write_file(file(QStringLiteral("hundred.bin")), QByteArray(100, 'x')));
        // The leading :: is needed because the slot of the same name hides the free function
        // inside this class.
        QCOMPARE(::file_size(file(name)), size);
    }

    void same_file_content_data()
    {
        const QByteArray base = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        QByteArray first = base, middle = base, last = base;
        // Each variant flips a single bit at offset 0, 8 or 15 (00 to 01, 88 to 98, ff to fe), so
        // comparing only the sizes or a part of the 16 bytes would not tell it from base.
        first[0] = '\x01';
        middle[8] = '\x98';
        last[15] = '\xfe';
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("equal") << base << base << true;
        QTest::newRow("one byte short") << base << base.chopped(1) << false;
        QTest::newRow("one byte longer") << base << base + '\xff' << false;
        QTest::newRow("first byte differs") << base << first << false;
        QTest::newRow("middle byte differs") << base << middle << false;
        QTest::newRow("last byte differs") << base << last << false;
        // Two empty files do not count as equal, so a read that yielded nothing cannot pass as a
        // match.
        QTest::newRow("both empty") << QByteArray() << QByteArray() << false;
    }

    void same_file_content()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, same);
        QVERIFY(write_file(file(QStringLiteral("a.bin")), a));
        QVERIFY(write_file(file(QStringLiteral("b.bin")), b));
        QCOMPARE(::same_file_content(file(QStringLiteral("a.bin")), file(QStringLiteral("b.bin"))),
                 same);
        QVERIFY(!::same_file_content(file(QStringLiteral("a.bin")), file(QStringLiteral("none"))));
        QVERIFY(!::same_file_content(file(QStringLiteral("none")), file(QStringLiteral("a.bin"))));
    }

    // The simulated device of "upgradable" holds the older image; parts of it are images
    // that the flash does or does not hold.
    void verify_fw_data()
    {
        const QByteArray flash
            = read_file(SimulatorSession::image_path(QStringLiteral("fw_older")));
        // Inverts all bits of byte 99, the last one, so the row fails if the comparison stops
        // early.
        QByteArray changed = flash.left(100);
        changed[99] = char(~quint8(changed[99]));
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<bool>("same");
        QTest::newRow("100 bytes the flash holds") << flash.left(100) << true;
        QTest::newRow("last of 100 bytes differs") << changed << false;
        QTest::newRow("whole image") << flash << true;
        // The test also demands a read-back of the full length, so this mismatch has to come from
        // the extra byte: the device does not return zero there.
        QTest::newRow("image one byte longer than what the flash holds") << flash + '\x00' << false;
    }

    void verify_fw()
    {
        QFETCH(QByteArray, image);
        QFETCH(bool, same);
        SimulatorSession session(QStringLiteral("upgradable"));
        const QString image_path = file(QStringLiteral("image.bin"));
        const QString read_back = work_path(uploaded_fw);
        QVERIFY(write_file(image_path, image));
        LogRecorder log;
        QCOMPARE(::verify_fw(image_path, read_back), same);
        const QStringList starts = started(log);
        QCOMPARE(starts.size(), 1);
        // The read is limited to the image's length: for the 100-byte rows the expected part is
        // "-s", "0x08000000:100", "-U".
        const QString range = QStringLiteral("\"-s\", \"0x08000000:%1\", \"-U\"").arg(image.size());
        QVERIFY2(starts.first().contains(range), qPrintable(starts.first()));
        QCOMPARE(::file_size(read_back), image.size());
    }

    void verify_fw_without_an_image_does_not_touch_the_device()
    {
        SimulatorSession session(QStringLiteral("upgradable"));
        const QString empty = file(QStringLiteral("empty.bin"));
        QVERIFY(write_file(empty, QByteArray()));
        LogRecorder log;
        // With nothing to compare the answer is false, and the empty list of starts shows that it
        // is given before a command is launched.
        QVERIFY(!::verify_fw(empty, work_path(uploaded_fw)));
        QVERIFY(!::verify_fw(file(QStringLiteral("missing.bin")), work_path(uploaded_fw)));
        QVERIFY(started(log).isEmpty());
    }

    void failed_read_back_never_compares_stale_data()
    {
        SimulatorSession session(QStringLiteral("no_device"));
        const QString read_back = work_path(uploaded_fw);
        const QByteArray image = read_file(embedded_image);
        QVERIFY(!image.isEmpty());
        QVERIFY(write_file(read_back, image)); // left over from an earlier comparison
        QVERIFY(!::verify_fw(embedded_image, read_back));
        // Had the old file survived, it would equal the image and the failed read could look like
        // a successful verification.
        QVERIFY(!QFile::exists(read_back));

        // The first half removed the file, so it is planted again to test upload_fw() by itself.
        QVERIFY(write_file(read_back, image));
        QCOMPARE(upload_fw(read_back, image.size()), 74);
        QVERIFY(!QFile::exists(read_back));
    }

    void upload_fw_info_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("revision");
        QTest::newRow("older firmware") << "upgradable" << true << "2.7.0";
        QTest::newRow("erased flash") << "erased_flash" << false << "";
        QTest::newRow("failed read") << "no_device" << false << "";
    }

    void upload_fw_info()
    {
        QFETCH(QString, config);
        QFETCH(bool, valid);
        QFETCH(QString, revision);
        SimulatorSession session(config);
        // A block from an earlier read must not be taken for this device's.
        QVERIFY(write_file(work_path(uploaded_fw_info),
                           fwblock::make_block(0xffffff84u, QStringLiteral("Solkin"),
                                               QStringLiteral("9.9.9"), {})));
        const FwInfo info = ::upload_fw_info();
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.revision, revision);
        QCOMPARE(int(info.product.type), valid ? 132 : 0);
        if (valid)
            QCOMPARE(::file_size(work_path(uploaded_fw_info)), 2048);
    }

    void download_then_verify()
    {
        SimulatorSession session(QStringLiteral("upgradable"));
        const QString read_back = work_path(uploaded_fw);
        // Must fail first: it proves that the device starts with other content, so the later
        // success is due to the download.
        QVERIFY(!::verify_fw(embedded_image, read_back));
        QCOMPARE(download_fw(embedded_image), 0);
        // The device leaves DFU mode and comes back with the new flash.
        QTRY_VERIFY_WITH_TIMEOUT(!list_devices().not_exactly_one, 5000);
        QVERIFY(::verify_fw(embedded_image, read_back));
        QCOMPARE(::upload_fw_info().revision, QStringLiteral("2.8.1"));
    }

    // The write and the read-back name the device that was judged; dfu-util refuses any other
    // one, so a device swapped in after the last listing is neither written nor read.
    void serial_number_restricts_the_device()
    {
        SimulatorSession session(QStringLiteral("upgradable"));
        const QString serial = list_devices().serials.value(0);
        QVERIFY(!serial.isEmpty());
        const QString flash = session.state_path() + QStringLiteral("/flash.bin");
        const QByteArray before = read_file(flash);
        LogRecorder log;
        QCOMPARE(download_fw(embedded_image, QStringLiteral("000000000000")), 74);
        QCOMPARE(read_file(flash), before);
        QVERIFY(
            !::verify_fw(embedded_image, work_path(uploaded_fw), QStringLiteral("000000000000")));
        QVERIFY(!QFile::exists(work_path(uploaded_fw)));
        const QStringList starts = started(log);
        // One start for the download and one for the read-back: the command does run with the
        // foreign serial number, so the refusal comes from it and not from a check beforehand.
        QCOMPARE(starts.size(), 2);
        for (const QString &start : starts)
            QVERIFY2(start.endsWith(QStringLiteral(", \"-S\", \"000000000000\")")),
                     qPrintable(start));

        // The same calls with the listed serial number succeed, so the failures above are due to
        // the number alone.
        QCOMPARE(download_fw(embedded_image, serial), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!list_devices().not_exactly_one, 5000);
        QVERIFY(::verify_fw(embedded_image, work_path(uploaded_fw), serial));
    }

    void download_failures_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("code");
        QTest::newRow("write fails") << "write_fails" << embedded_image << 74;
        QTest::newRow("no device") << "no_device" << embedded_image << 74;
        // The device itself works in this configuration, so 66 is caused by the missing file and
        // differs from the 74 of a device failure.
        QTest::newRow("missing image") << "upgradable"
                                       << "/nonexistent/firmware.bin" << 66;
    }

    void download_failures()
    {
        QFETCH(QString, config);
        QFETCH(QString, image);
        QFETCH(int, code);
        SimulatorSession session(config);
        QCOMPARE(download_fw(image), code);
    }
};

QTEST_GUILESS_MAIN(tst_MemoryOperations)
#include "tst_memoryoperations.moc"
