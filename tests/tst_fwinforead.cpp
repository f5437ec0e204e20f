// Reading the firmware information block from a file: read_fw_info reads only the first bytes of
// an image when the block lies there, and must give exactly what parsing the whole file gives.

#include "info/fwinfo.h"
#include "info/fwinfoblock.h"
#include "support/files.h"
#include "support/logrecorder.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_FwInfoRead : public QObject {
    Q_OBJECT

private slots:
    void sameAsWholeFile_data();
    void sameAsWholeFile();
};

void tst_FwInfoRead::sameAsWholeFile_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("valid");

    const QByteArray block
        = fwblock::make_block(0x84, QStringLiteral("Solkin"), QStringLiteral("2.8.1"),
                              { { QStringLiteral("HW revision"), QStringLiteral("C") } });
    const QByteArray begin = fwblock::le32(fwblock::begin_marker);
    const QByteArray end = fwblock::le32(fwblock::end_marker);
    const auto image = [](int offset, const QByteArray &content) {
        // The 300 KiB tail makes the file far longer than the block, so that reading only its
        // start really differs from reading all of it.
        return QByteArray(offset, '\xff') + content + QByteArray(300 * 1024, '\x5a');
    };
    // The block is 72 + 64 + 4 = 140 bytes, so starting 136 bytes before max_marker_offset puts
    // its end marker exactly on that offset.
    const int last = fwblock::max_marker_offset + 4 - block.size();
    // clang-format off
    QTest::newRow("block at 428")              << image(428, block) << true;
    QTest::newRow("block ending at the limit") << image(last, block) << true;
    QTest::newRow("end marker past the limit") << image(last + 1, block) << false;
    QTest::newRow("block far behind")          << image(100000, block) << false;
    QTest::newRow("no end marker")             << image(428, block.left(block.size() - 4)) << false;
    // The end marker lies at 428 + 136 + 4000 = 4564. Parsing the whole file has it in reach, so
    // the shortened read must still log what the whole parse logs for a marker that far out.
    QTest::newRow("end marker only further on")
            << image(428, block.left(block.size() - 4) + QByteArray(4000, '\0') + end) << false;
    QTest::newRow("begin marker only further on")
            << image(428, block.mid(4) + QByteArray(4000, '\0') + begin) << false;
    QTest::newRow("short file with block") << block << true;
    // There is nothing to read, yet the outcome must equal parse_fw_info on empty data, debug line
    // included.
    QTest::newRow("empty file")            << QByteArray() << false;
    // clang-format on
}

void tst_FwInfoRead::sameAsWholeFile()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, valid);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    QVERIFY(write_file(path, image));

    LogRecorder wholeLog;
    const FwInfo whole = parse_fw_info(image);
    // Taken before the clear below, since the same recorder then collects the lines of
    // read_fw_info.
    const QStringList wholeLines = wholeLog.lines();
    wholeLog.clear();
    const FwInfo read = read_fw_info(path);

    QCOMPARE(read.valid, valid);
    QCOMPARE(read.text(), whole.text());
    QCOMPARE(wholeLog.lines(), wholeLines);
}

QTEST_GUILESS_MAIN(tst_FwInfoRead)
#include "tst_fwinforead.moc"
