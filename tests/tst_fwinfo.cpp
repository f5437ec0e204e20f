#include "device/workarea.h"
#include "info/fwinfo.h"
#include "info/fwinfoblock.h"
#include "support/files.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include <QTemporaryDir>
#include <QtTest>

using Details = QList<QPair<QString, QString>>;

namespace {

// The low byte 0x84 is 132, the product type expected from parsing. With the upper three bytes at
// 0xff the product text stays plain, whereas text_data shows that 0x00000084 gets its four bytes
// appended in brackets.
constexpr quint32 solk_word = 0xffffff84;

// Each pair takes two 32-byte slots, so the default block is 72 header bytes + 192 pair bytes + 4
// for the end marker = 268 bytes. The offsets expected in parse_data follow from this.
const Details three_details = { { QStringLiteral("Build date"), QStringLiteral("2026-11-30") },
                                { QStringLiteral("HW revision"), QStringLiteral("C") },
                                { QStringLiteral("Build id"), QStringLiteral("sol-2.8.1-0412") } };

// `size` erased flash bytes with `block` written at `offset`.
QByteArray flash_with(const QByteArray &block, int offset, int size = 2048)
{
    // The array grows when the block would run past `size`, so the equal-length replace below
    // overwrites bytes without changing the length.
    QByteArray data(qMax(size, offset + block.size()), '\xff');
    data.replace(offset, block.size(), block);
    return data;
}

QByteArray solkin_block(const Details &details = three_details)
{
    return fwblock::make_block(solk_word, QStringLiteral("Solkin"), QStringLiteral("2.8.1"),
                               details);
}

// Drops every message while it exists; installed under a LogRecorder to count lines quietly.
class QuietLog {
public:
    // The install call returns the handler that was active, which the destructor puts back.
    // Declare a QuietLog before the LogRecorder: one handler is active at a time, so the other way
    // round it would replace the recorder's and no line would be counted.
    QuietLog()
        : m_previous(
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}))
    {
    }
    ~QuietLog() { qInstallMessageHandler(m_previous); }

private:
    QtMessageHandler m_previous;
};

} // namespace

class tst_FwInfo : public QObject {
    Q_OBJECT

private slots:
    // Runs first: the desired record is cached for the whole process.
    void desiredFwInfoReadOnce();
    void readDesiredFwInfo();
    void embeddedImage_data();
    void embeddedImage();
    void readTextField_data();
    void readTextField();
    void parse_data();
    void parse();
    void truncatedData();
    void readMissingFile();
    void emptyValues();
    void text_data();
    void text();
    void debugStream();
};

void tst_FwInfo::desiredFwInfoReadOnce()
{
    QVERIFY(work_dir.isValid());
    const QString path = work_dir.path() + QStringLiteral("/firmware.bin");
    // The first desired_fw_info call must find no file, so that a failed read is what gets cached.
    QFile::remove(path);
    const QString reading = QStringLiteral("debug: Reading desired FW_Info from  \"%1\"").arg(path);

    LogRecorder recorder;
    const FwInfo &first = desired_fw_info();
    const FwInfo &second = desired_fw_info();
    // One reading line for two calls shows that the second call does not go back to the file; both
    // references name the same object.
    QCOMPARE(recorder.lines(), QStringList { reading });
    QCOMPARE(&first, &second);
    QVERIFY(!first.valid);
    QCOMPARE(first.text(), FwInfo().text());
    QCOMPARE(int(first.product.type), 0);
    QVERIFY(first.revision.isEmpty());

    // A failed read stays cached even once the file is there.
    QVERIFY(write_file(path, flash_with(solkin_block(), fwblock::image_offset)));
    QVERIFY(!desired_fw_info().valid);
    QCOMPARE(recorder.count(reading), 1);
    QFile::remove(path);
}

void tst_FwInfo::readDesiredFwInfo()
{
    const QString path = work_dir.path() + QStringLiteral("/firmware.bin");
    QVERIFY(write_file(path, flash_with(solkin_block(), fwblock::image_offset)));
    LogRecorder recorder;
    // Bypasses the cache: this call sees the new file although desired_fw_info still holds the
    // failed read from the first test.
    const FwInfo info = read_desired_fw_info();
    // Removed before the comparisons, since a failing QCOMPARE returns at once and would leave the
    // file behind.
    QFile::remove(path);
    const QString reading = QStringLiteral("debug: Reading desired FW_Info from  \"%1\"").arg(path);
    QCOMPARE(recorder.lines(), QStringList { reading });
    QVERIFY(info.valid);
    QCOMPARE(info.revision, QStringLiteral("2.8.1"));
}

void tst_FwInfo::embeddedImage_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("generated file") << QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin");
    QTest::newRow("resource") << QStringLiteral(":resources/firmware.bin");
}

void tst_FwInfo::embeddedImage()
{
    QFETCH(QString, path);
    init_resources();
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    // indexOf returns the first match, so this also demands that the marker bytes do not occur
    // earlier in the image, where the parser would take them for the start of the block.
    QCOMPARE(file.readAll().indexOf(fwblock::le32(fwblock::begin_marker)), fwblock::image_offset);

    LogRecorder recorder;
    const FwInfo info = read_fw_info(path);
    QCOMPARE(recorder.lines(), QStringList());
    QVERIFY(info.valid);
    QCOMPARE(int(info.product.type), 132);
    QCOMPARE(info.product.text(), QStringLiteral("ProductInfo: SOLK (132)"));
    QCOMPARE(info.name, QStringLiteral("Solkin"));
    QCOMPARE(info.revision, QStringLiteral("2.8.1"));
    QCOMPARE(info.details.size(), 3);
}

void tst_FwInfo::readTextField_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("text");

    const QByteArray slot = fwblock::text_slot(QStringLiteral("Solkin"));
    QTest::newRow("terminated") << slot << 0 << "Solkin";
    QTest::newRow("at an offset") << QByteArray("xyz") + slot << 3 << "Solkin";
    // The explicit length 5 keeps the bytes after the NUL, where the constructor would otherwise
    // stop. 5 + 27 bytes fill the 32-byte slot.
    QTest::newRow("stops at the first NUL")
        << QByteArray("ab\0cd", 5) + QByteArray(27, 'x') << 0 << "ab";
    QTest::newRow("31 bytes") << fwblock::text_slot(QString(40, QLatin1Char('n'))) << 0
                              << QString(31, QLatin1Char('n'));
    // The NUL bytes start at index 32, just outside the slot. The search must not reach them, and
    // a slot without a terminator reads as empty, not as 32 characters.
    QTest::newRow("32 bytes without NUL")
        << QByteArray(32, 'N') + QByteArray(4, '\0') << 0 << QString();
    QTest::newRow("empty slot") << QByteArray(32, '\0') << 0 << QString();
    QTest::newRow("UTF-8") << fwblock::text_slot(QStringLiteral("Sölkin µ")) << 0
                           << QStringLiteral("Sölkin µ");
    QTest::newRow("cut short with NUL") << QByteArray("abc\0", 4) << 0 << "abc";
    QTest::newRow("cut short without NUL") << QByteArray("abcdef") << 2 << QString();
    QTest::newRow("offset at the end") << slot << 32 << QString();
    QTest::newRow("negative offset") << slot << -1 << QString();
}

void tst_FwInfo::readTextField()
{
    QFETCH(QByteArray, data);
    QFETCH(int, offset);
    QFETCH(QString, text);
    QCOMPARE(read_text_field(data, offset), text);
}

void tst_FwInfo::parse_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<Details>("details");
    QTest::addColumn<QStringList>("log");

    const QByteArray begin = fwblock::le32(fwblock::begin_marker);
    const QByteArray end = fwblock::le32(fwblock::end_marker);
    const QString solkin = QStringLiteral("Solkin");
    const QString rev = QStringLiteral("2.8.1");
    const auto line = [](const char *text) { return QStringList { QLatin1String(text) }; };

    // The begin marker at 428 plus the 72-byte header puts the first pair at 500, and three pairs
    // of 64 bytes put the end marker at 692.
    QTest::newRow("at 428 ending at 692, three pairs")
        << flash_with(solkin_block(), 428) << true << 132 << solkin << rev << three_details
        << QStringList();
    QTest::newRow("block at 0 in exact data")
        << solkin_block() << true << 132 << solkin << rev << three_details << QStringList();
    // A marker that is not found is logged as -1, and the line then carries no pair byte count.
    QTest::newRow("end marker missing")
        << flash_with(solkin_block().chopped(4), 428) << false << 0 << QString() << QString()
        << Details() << line("debug: index_beg =  428 index_end =  -1");
    QTest::newRow("begin marker missing")
        << flash_with(solkin_block().mid(4), 428) << false << 0 << QString() << QString()
        << Details() << line("debug: index_beg =  -1 index_end =  688");
    QTest::newRow("no data") << QByteArray() << false << 0 << QString() << QString() << Details()
                             << line("debug: index_beg =  -1 index_end =  -1");
    // The first end marker counts: the one written at 100 hides the proper one at 692. The pair
    // bytes are end minus begin minus header, 100 - 428 - 72 = -400.
    QTest::newRow("end before begin")
        << flash_with(solkin_block(), 428).replace(100, 4, end) << false << 0 << QString()
        << QString() << Details()
        << line("debug: index_beg =  428 index_end =  100 nr_of_pair_bytes = -400");
    // 436 - 428 - 72 = -64 is negative yet divisible by 64, so a check of the remainder alone
    // would let this block through.
    QTest::newRow("end inside the header")
        << flash_with(begin + fwblock::le32(solk_word) + end, 428) << false << 0 << QString()
        << QString() << Details()
        << line("debug: index_beg =  428 index_end =  436 nr_of_pair_bytes = -64");
    // 100 is not a multiple of the 64-byte pair size, so the whole block is rejected instead of
    // being read up to the last full pair.
    QTest::newRow("100 pair bytes")
        << flash_with(solkin_block({}).chopped(4) + QByteArray(100, 'p') + end, 428) << false << 0
        << QString() << QString() << Details()
        << line("debug: index_beg =  428 index_end =  600 nr_of_pair_bytes = 100");
    QTest::newRow("no pairs") << flash_with(solkin_block({}), 428) << true << 132 << solkin << rev
                              << Details() << QStringList();
    // 1948 is the last offset at which an end marker is accepted; the next row, one byte further,
    // is invalid. Unlike a marker missing altogether, one past the limit leaves no log line.
    QTest::newRow("end marker at 1948") << flash_with(solkin_block({}), 1948 - 72) << true << 132
                                        << solkin << rev << Details() << QStringList();
    QTest::newRow("end marker at 1949") << flash_with(solkin_block({}), 1949 - 72) << false << 0
                                        << QString() << QString() << Details() << QStringList();
    QTest::newRow("begin at 1949") << flash_with(solkin_block(), 1949, 2400) << false << 0
                                   << QString() << QString() << Details() << QStringList();
    // An empty key ends the list, so the pair C behind it is dropped while the block stays valid.
    // In the next row an empty value does the same at the first pair.
    QTest::newRow("empty second key")
        << flash_with(solkin_block({ { "A", "1" }, { "", "2" }, { "C", "3" } }), 428) << true << 132
        << solkin << rev << Details { { "A", "1" } } << QStringList();
    QTest::newRow("empty first value")
        << flash_with(solkin_block({ { "A", "" }, { "B", "2" } }), 428) << true << 132 << solkin
        << rev << Details() << QStringList();
    QByteArray unterminated_name = solkin_block();
    // The replacement has the slot's own length, so the fields after the name keep their offsets.
    // The name then reads as empty without making the block invalid.
    unterminated_name.replace(fwblock::name_offset, fwblock::slot_size, QByteArray(32, 'N'));
    QTest::newRow("32-byte name without NUL") << flash_with(unterminated_name, 428) << true << 132
                                              << QString() << rev << three_details << QStringList();
    QTest::newRow("empty name and revision")
        << flash_with(fwblock::make_block(solk_word, QString(), QString(), {}), 0) << true << 132
        << QString() << QString() << Details() << QStringList();
    // The low byte 0xc8 is 200, yet the expected type is 254: an unlisted product does not come
    // out under its own number.
    QTest::newRow("unlisted product")
        << flash_with(fwblock::make_block(0xffffffc8, solkin, rev, {}), 0) << true << 254 << solkin
        << rev << Details() << QStringList();
    QTest::newRow("second begin marker ignored")
        << flash_with(solkin_block(), 428).replace(1000, 4, begin) << true << 132 << solkin << rev
        << three_details << QStringList();
}

void tst_FwInfo::parse()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, revision);
    QFETCH(Details, details);
    QFETCH(QStringList, log);

    LogRecorder recorder;
    const FwInfo info = parse_fw_info(data);
    QCOMPARE(recorder.lines(), log);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.product.type), type);
    QCOMPARE(info.name, name);
    QCOMPARE(info.revision, revision);
    QCOMPARE(info.details, details);
    if (!valid)
        QCOMPARE(info.text(), FwInfo().text());
}

// Every prefix of an image: no read past the data, and the block is valid exactly when its
// end marker is complete; otherwise one debug line and the empty record.
void tst_FwInfo::truncatedData()
{
    const QByteArray full = flash_with(solkin_block(), fwblock::image_offset, 800);
    // Length of the shortest prefix that holds the whole end marker; one byte less must already
    // fail.
    const int complete = fwblock::image_offset + solkin_block().size();
    QuietLog quiet;
    LogRecorder recorder;
    for (int length = 0; length <= full.size(); ++length) {
        recorder.clear();
        const FwInfo info = parse_fw_info(full.left(length));
        const QByteArray row = QByteArray::number(length);
        QVERIFY2(info.valid == (length >= complete), row);
        QVERIFY2(recorder.lines().size() == (info.valid ? 0 : 1), row);
        if (info.valid)
            QVERIFY2(info.details == three_details, row);
        else
            QVERIFY2(info.text() == FwInfo().text() && info.details.isEmpty(), row);
    }
}

void tst_FwInfo::readMissingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LogRecorder recorder;
    const FwInfo info = read_fw_info(dir.filePath(QStringLiteral("uploaded_FW_info.bin")));
    // A missing file is silent, whereas empty data given to parse_fw_info logs a debug line with
    // both indexes at -1.
    QCOMPARE(recorder.lines(), QStringList());
    QVERIFY(!info.valid);
    QCOMPARE(int(info.product.type), 0);
    QVERIFY(info.name.isEmpty() && info.revision.isEmpty() && info.details.isEmpty());
}

void tst_FwInfo::emptyValues()
{
    const DeviceInfo device;
    QVERIFY(!device.valid);
    QVERIFY(device.FW_revision.isEmpty());
    QCOMPARE(int(device.device_type), 0);
    QVERIFY(!device.otp.valid && !device.otp.blank);
    QCOMPARE(device.otp.extra, QByteArray(8, '\0'));
    QCOMPARE(device.otp.product.text(), QStringLiteral("ProductInfo: invalid (0)"));
    QVERIFY(!device.fw.valid);
    QCOMPARE(device.fw.product.text(), QStringLiteral("ProductInfo: invalid (0)"));
    QVERIFY(device.fw.name.isEmpty() && device.fw.revision.isEmpty());
    QVERIFY(device.fw.details.isEmpty());
}

void tst_FwInfo::text_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");

    // Keys and values are padded to 31 characters.
    QTest::newRow("three pairs")
        << flash_with(solkin_block(), 428)
        << "FW info:\n"
           "  Type: ProductInfo: SOLK (132)\n"
           "  Name: Solkin\n"
           "  Rev.: 2.8.1\n"
           "  Details:\n"
           "    Build date                     : 2026-11-30                     \n"
           "    HW revision                    : C                              \n"
           "    Build id                       : sol-2.8.1-0412                 ";
    // Unlike with 0xffffff84, the four bytes of the word are appended, lowest first. Without pairs
    // the text ends at the colon, with no line break.
    QTest::newRow("no pairs") << flash_with(fwblock::make_block(0x00000084, "V", "1", {}), 0)
                              << "FW info:\n"
                                 "  Type: ProductInfo: SOLK (132) [84 00 00 00]\n"
                                 "  Name: V\n"
                                 "  Rev.: 1\n"
                                 "  Details:";
    QTest::newRow("invalid") << QByteArray() << "FW info:\n\tInvalid";
}

void tst_FwInfo::text()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QuietLog quiet;
    QCOMPARE(parse_fw_info(data).text(), text);
}

void tst_FwInfo::debugStream()
{
    DeviceInfo device;
    QCOMPARE(device.text(), QStringLiteral("DeviceInfo:\nInvalid"));
    device.valid = true;
    device.device_type = 132;
    device.FW_revision = QStringLiteral("2.8.0");
    QCOMPARE(device.text(),
             QStringLiteral("DeviceInfo:\n\tDevice type:\t132\n\tFW_revision:\t2.8.0\n"));

    // The product keeps its default, so a record marked valid can still print `ProductInfo:
    // invalid (0)`.
    FwInfo fw;
    fw.valid = true;
    fw.name = QStringLiteral("Solkin");
    fw.revision = QStringLiteral("2.8.1");
    // Texts longer than the column are not cut.
    fw.details = { { QString(33, QLatin1Char('k')), QStringLiteral("v") } };
    // The 33-character key gets no padding and is followed straight by the colon, while the value
    // v is filled up with 30 spaces to 31 characters.
    const QString fwText = QStringLiteral("FW info:\n  Type: ProductInfo: invalid (0)\n"
                                          "  Name: Solkin\n  Rev.: 2.8.1\n  Details:\n    ")
        + QString(33, QLatin1Char('k')) + QStringLiteral(": v") + QString(30, QLatin1Char(' '));
    QCOMPARE(fw.text(), fwText);

    LogRecorder recorder;
    const QString quoted = QStringLiteral("q");
    // The string after each record shows that streaming a record leaves the stream's quoting and
    // spacing as they were: the record itself prints without quotes, q still gets them, and after
    // noquote it stays bare.
    qDebug() << "Desired (embedded)" << fw << quoted;
    qDebug() << device << quoted;
    qDebug().noquote() << FwInfo() << quoted;
    QCOMPARE(recorder.lines(),
             (QStringList { QStringLiteral("debug: Desired (embedded) ") + fwText
                                + QStringLiteral(" \"q\""),
                            QStringLiteral("debug: ") + device.text() + QStringLiteral(" \"q\""),
                            QStringLiteral("debug: FW info:\n\tInvalid q") }));
}

// Runs on a QCoreApplication, so no display is needed. The .moc include is required because the
// Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(tst_FwInfo)
#include "tst_fwinfo.moc"
