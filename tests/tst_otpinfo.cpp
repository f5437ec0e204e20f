/*
 * Feeds hand-built OTP blocks to parse_otp_info and read_otp_info and checks the flags, product
 * type, extra bytes, messages and text that come out. otp_block lays records from
 * otprecord::make_record over a filler byte, so a row can set a record's position, size and
 * surroundings. Together the rows pin down the search: records sit at multiples of 16 within the
 * first 512 bytes, and the last marker decides. A block ends up valid, blank or neither, but not
 * both.
 */
#include "info/fwinfoblock.h"
#include "info/otpinfo.h"
#include "support/logrecorder.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// The low byte is the product id, 0x84 = 132, and the upper three bytes are 0xff as in erased
// memory. record_of(132) builds the same word.
constexpr quint32 solk_word = 0xffffff84;

// A 512-byte OTP block filled with `filler` and the given records placed at their offsets.
QByteArray otp_block(char filler, const QList<QPair<int, QByteArray>> &records, int size = 512)
{
    QByteArray block(size, filler);
    // Swapping out as many bytes as the record has keeps the block at its size, provided the
    // record fits. The row with a cut record therefore passes 12 bytes at 496 for a block of 508.
    for (const auto &record : records)
        block.replace(record.first, record.second.size(), record.second);
    return block;
}

QByteArray record_of(quint8 id)
{
    // Only the low byte varies: id 200 gives 0xffffffc8, stored low byte first as c8 ff ff ff, the
    // bytes seen in the expected message.
    return otprecord::make_record(0xffffff00u | id);
}

const QString not_used = QStringLiteral("info: Device not used, has invalid info in its OTP info.");

} // namespace

class tst_OtpInfo : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void truncatedBlocks();
    void readFile();
    void text_data();
    void text();
};

void tst_OtpInfo::parse_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<int>("type");
    // The id as read, kept even where the type is dropped: byte 200 gives type 0 but a raw type of
    // 200.
    QTest::addColumn<int>("rawType");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QStringList>("log");

    // Expected when no record is found, and also for a record made without extra bytes.
    const QByteArray zero8(8, '\0');
    const QByteArray marker = fwblock::le32(otprecord::marker);

    QTest::newRow("all 0xFF") << QByteArray(512, '\xff') << false << true << 0 << 0 << zero8
                              << QStringList();
    // Without a single byte there is nothing that is not erased, so an empty block counts as
    // blank.
    QTest::newRow("empty") << QByteArray() << false << true << 0 << 0 << zero8 << QStringList();
    QTest::newRow("no marker") << QByteArray(512, '\0') << false << false << 0 << 0 << zero8
                               << QStringList();
    // One byte other than 0xFF is enough to end the blank state, even with no record in the block.
    QTest::newRow("one byte not erased") << otp_block('\xff', { { 300, QByteArray(1, '\0') } })
                                         << false << false << 0 << 0 << zero8 << QStringList();
    // The last place where a record fits: 496 + 16 = 512.
    QTest::newRow("marker at 496") << otp_block('\xff', { { 496, record_of(132) } }) << true
                                   << false << 132 << 132 << zero8 << QStringList();
    // The record is complete, but 8 is not a multiple of 16, so it is not accepted.
    QTest::newRow("marker at 8") << otp_block('\0', { { 8, record_of(132) } }) << false << false
                                 << 0 << 0 << zero8 << QStringList();
    // Aligned and complete, since 512 + 16 = 528, yet ignored because it starts beyond the first
    // 512 bytes.
    QTest::newRow("marker at 512 of a longer block")
        << otp_block('\0', { { 512, record_of(132) } }, 528) << false << false << 0 << 0 << zero8
        << QStringList();
    QTest::newRow("record cut short at the end")
        << otp_block('\0', { { 496, record_of(132).left(12) } }, 508) << false << false << 0 << 0
        << zero8 << QStringList();
    // Both records are sound and the later one wins, so the type is 132 and not 4.
    QTest::newRow("records at 0 and 32")
        << otp_block('\xff', { { 0, record_of(4) }, { 32, record_of(132) } }) << true << false
        << 132 << 132 << zero8 << QStringList();
    // 40 is 2 * 16 + 8, so the last marker is off the grid. The parser does not fall back to the
    // sound record at 0; the whole block is invalid.
    QTest::newRow("misaligned last marker")
        << otp_block('\xff', { { 0, record_of(132) }, { 40, marker } }) << false << false << 0 << 0
        << zero8 << QStringList();
    QTest::newRow("extra bytes carried")
        << otp_block('\xff', { { 16, otprecord::make_record(solk_word, "ABCDEFGH") } }) << true
        << false << 132 << 132 << QByteArray("ABCDEFGH") << QStringList();
    // The id is translated before it is stored, so the raw type also reads 43 and the 35 is no
    // longer visible.
    QTest::newRow("byte 35 reads as 43") << otp_block('\xff', { { 0, record_of(35) } }) << true
                                         << false << 43 << 43 << zero8 << QStringList();
    QTest::newRow("byte 0") << otp_block('\xff', { { 0, record_of(0) } }) << false << false << 0
                            << 0 << zero8 << QStringList { not_used };
    // Unlike an unlisted id, 255 stays in the type; only the valid flag and the message mark the
    // device as not used.
    QTest::newRow("byte 255") << otp_block('\0', { { 0, record_of(255) } }) << false << false << 255
                              << 255 << zero8 << QStringList { not_used };
    // The message shows 254, the number for an unknown type, beside the bytes as read (c8 = 200).
    // The type is 0 by the time the result is returned.
    QTest::newRow("byte 200") << otp_block('\xff', { { 0, record_of(200) } }) << false << false << 0
                              << 200 << zero8
                              << QStringList { QStringLiteral(
                                     "info: Unknown device type according to OTP info,  "
                                     "\"ProductInfo: unknown (254) [c8 ff ff ff]\"") };
    // An id that equals the number for unknown is treated like any unlisted one; only the raw type
    // and the first byte differ from the row for 200.
    QTest::newRow("byte 254") << otp_block('\xff', { { 0, record_of(254) } }) << false << false << 0
                              << 254 << zero8
                              << QStringList { QStringLiteral(
                                     "info: Unknown device type according to OTP info,  "
                                     "\"ProductInfo: unknown (254) [fe ff ff ff]\"") };
    QTest::newRow("byte 132") << otp_block('\xff', { { 0, record_of(132) } }) << true << false
                              << 132 << 132 << zero8 << QStringList();
}

void tst_OtpInfo::parse()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, valid);
    QFETCH(bool, blank);
    QFETCH(int, type);
    QFETCH(int, rawType);
    QFETCH(QByteArray, extra);
    QFETCH(QStringList, log);

    LogRecorder recorder;
    const OtpInfo info = parse_otp_info(block);
    // Compared as a whole, so a row with an empty list also demands that the parser stays silent.
    QCOMPARE(recorder.lines(), log);
    QCOMPARE(info.valid, valid);
    QCOMPARE(info.blank, blank);
    QCOMPARE(int(info.product.type), type);
    QCOMPARE(info.product.raw_type, rawType);
    QCOMPARE(info.extra, extra);
    QVERIFY(!(info.valid && info.blank));
}

// Every prefix of a block whose record ends the block: blank while only erased bytes remain,
// then silently invalid until the record is complete.
void tst_OtpInfo::truncatedBlocks()
{
    // 496 erased bytes followed by a record of 16. Lengths 0 to 496 are blank, 497 to 511 hold a
    // cut record and are neither blank nor valid, and 512 is valid.
    const QByteArray full = otp_block('\xff', { { 496, record_of(132) } });
    LogRecorder recorder;
    for (int length = 0; length <= full.size(); ++length) {
        const OtpInfo info = parse_otp_info(full.left(length));
        const QByteArray row = QByteArray::number(length);
        QVERIFY2(info.blank == (length <= 496), row);
        QVERIFY2(info.valid == (length == full.size()), row);
        QVERIFY2(info.valid || info.product.type == 0, row);
    }
    // One recorder spans the whole loop, so a message at any length fails here.
    QCOMPARE(recorder.lines(), QStringList());
}

void tst_OtpInfo::readFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const OtpInfo missing = read_otp_info(dir.filePath(QStringLiteral("uploaded_OTP.bin")));
    QVERIFY(!missing.valid);
    // A file that cannot be read is not blank, although an empty block is. Otherwise a failed
    // upload would pass for an erased device.
    QVERIFY(!missing.blank);
    QCOMPARE(int(missing.product.type), 0);
    QCOMPARE(missing.extra, QByteArray(8, '\0'));

    const QString path = dir.filePath(QStringLiteral("otp.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(otp_block('\xff', { { 32, otprecord::make_record(solk_word, "12345678") } }));
    // Closing writes out the buffered bytes before read_otp_info opens the same path.
    file.close();
    const OtpInfo info = read_otp_info(path);
    QVERIFY(info.valid);
    QCOMPARE(int(info.product.type), 132);
    QCOMPARE(info.extra, QByteArray("12345678"));
}

void tst_OtpInfo::text_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("text");

    QTest::newRow("valid 132") << otp_block('\xff', { { 0, record_of(132) } })
                               << "OTP info:\nMarker valid\nProduct: ProductInfo: SOLK (132)\n";
    // The upper three bytes are 00 here and not ff, so the text adds all four; in the row above
    // they are ff and stay hidden.
    QTest::newRow("further bytes shown")
        << otp_block('\xff', { { 0, otprecord::make_record(0x00000084) } })
        << "OTP info:\nMarker valid\nProduct: ProductInfo: SOLK (132) [84 00 00 00]\n";
    // The unlisted id is reset to 0 after its message, so the bytes are no longer shown.
    QTest::newRow("unlisted 200")
        << otp_block('\xff', { { 0, record_of(200) } })
        << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";
    // The same text as for the unlisted id: text() does not tell a blank block from an invalid
    // one, so callers need the blank flag for that.
    QTest::newRow("blank") << QByteArray(512, '\xff')
                           << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";
}

void tst_OtpInfo::text()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, text);
    QCOMPARE(parse_otp_info(block).text(), text);
}

QTEST_GUILESS_MAIN(tst_OtpInfo)
#include "tst_otpinfo.moc"
