/*
 * Pins down the product table and the functions around it: lookups by type byte, the search by
 * code, the decoding of a 32-bit product word and the choice of "a" or "an" before a name.
 * Expected values are written out as literals, so a change to a checked table entry shows up as a
 * failure here. Each _data slot supplies the rows for the test of the same name. A byte without a
 * table row and the listed byte 254, "unknown", get different answers from several functions, and
 * a number of rows show where they part.
 */
#include "info/productcatalogue.h"

#include <QtTest>

class tst_ProductCatalogue : public QObject {
    Q_OBJECT

private slots:
    void rowsInOrder();
    void articleFollowsTheName_data();
    void articleFollowsTheName();
    void lookups_data();
    void lookups();
    void typeOfCode_data();
    void typeOfCode();
    void productInfo_data();
    void productInfo();
    void emptyProductInfo();
};

void tst_ProductCatalogue::rowsInOrder()
{
    // The table is not sorted by id: 0 and 255 come first and 254 last. Comparing complete lists
    // catches a row that was added, dropped or moved, and equal positions in the two lists belong
    // to the same entry.
    QList<int> ids;
    QStringList codes;
    for (const ProductTypeEntry &entry : product_catalogue) {
        ids << entry.id;
        codes << QString::fromUtf8(entry.type_code);
    }
    QCOMPARE(ids, (QList<int> { 0, 255, 3, 4, 43, 11, 132, 30, 36, 140, 254 }));
    QCOMPARE(codes,
             (QStringList { "invalid", "undefined", "ORVN", "TELM", "BRAX", "K7W", "SOLK", "FYRN",
                            "QORA", "DUVE", "unknown" }));
    // Counting from 0, index 6 is the row with id 132 and code SOLK.
    QCOMPARE(QString::fromUtf8(product_catalogue[6].code_name), QStringLiteral("Solkin"));
}

void tst_ProductCatalogue::lookups_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("listed");
    QTest::addColumn<bool>("defined");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("typeCode");
    QTest::addColumn<QString>("shortName");
    QTest::addColumn<QString>("longName");

    // Bytes 0 and 255 count as neither defined nor known, yet they have rows and texts of their
    // own.
    QTest::newRow("invalid 0") << 0 << 0 << false << false << "invalid"
                               << "N/A"
                               << "N/A";
    QTest::newRow("undefined 255") << 255 << 255 << false << false << "undefined"
                                   << "?"
                                   << "?";
    // 254 is the one row here that is defined but not known.
    QTest::newRow("unknown 254") << 254 << 254 << true << false << "unknown"
                                 << "unknown"
                                 << "unknown";
    QTest::newRow("SOLK 132") << 132 << 132 << true << true << "SOLK"
                              << "V3S"
                              << "Velkora V3 & V3S";
    QTest::newRow("BRAX 43") << 43 << 43 << true << true << "BRAX"
                             << "K7"
                             << "K7 Relay";
    QTest::newRow("ORVN 3") << 3 << 3 << true << true << "ORVN"
                            << "Halo-6"
                            << "Halo-6 Relay";
    QTest::newRow("DUVE 140") << 140 << 140 << true << true << "DUVE"
                              << "M20 or M20S"
                              << "Velkora M20S & M20 series";
    // listed_type turns a byte without a row into 254, but the other functions judge the byte
    // itself: 35 counts as defined and known, its code is "impossible type" and its names are
    // empty. Given listed_type(35) instead, they would answer as for 254, with known false and the
    // code "unknown".
    QTest::newRow("unlisted 35") << 35 << 254 << true << true << "impossible type" << QString()
                                 << QString();
    QTest::newRow("unlisted 7") << 7 << 254 << true << true << "impossible type" << QString()
                                << QString();
    QTest::newRow("unlisted 1") << 1 << 254 << true << true << "impossible type" << QString()
                                << QString();
    QTest::newRow("unlisted 253") << 253 << 254 << true << true << "impossible type" << QString()
                                  << QString();
}

void tst_ProductCatalogue::lookups()
{
    QFETCH(int, id);
    QFETCH(int, listed);
    QFETCH(bool, defined);
    QFETCH(bool, known);
    QFETCH(QString, typeCode);
    QFETCH(QString, shortName);
    QFETCH(QString, longName);

    // Ids in the table must stay within 0 to 255, as the cast wraps larger ones: 256 would test
    // byte 0.
    const quint8 byte = quint8(id);
    QCOMPARE(int(listed_type(byte)), listed);
    QCOMPARE(is_defined_type(byte), defined);
    QCOMPARE(is_known_type(byte), known);
    QCOMPARE(type_code_of(byte), typeCode);
    QCOMPARE(short_name_of(byte), shortName);
    QCOMPARE(long_name_of(byte), longName);
}

void tst_ProductCatalogue::typeOfCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("id");

    // An empty code gives 0, just as "invalid" does, while a text that matches no code gives 254.
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("invalid") << "invalid" << 0;
    QTest::newRow("unknown") << "unknown" << 254;
    QTest::newRow("undefined") << "undefined" << 255;
    QTest::newRow("SOLK") << "SOLK" << 132;
    QTest::newRow("K7W") << "K7W" << 11;
    // The comparison is case-sensitive, so "solk" does not find 132.
    QTest::newRow("lower-case solk") << "solk" << 254;
    QTest::newRow("not a code") << "XYZW" << 254;
    // Code names are not searched: Solkin stands in the row of SOLK, but the result is 254.
    QTest::newRow("code name") << "Solkin" << 254;
}

void tst_ProductCatalogue::typeOfCode()
{
    QFETCH(QString, code);
    QFETCH(int, id);
    QCOMPARE(type_of_code(code), id);
}

void tst_ProductCatalogue::productInfo_data()
{
    // The lowest byte of the word is the type and b1 to b3 follow upwards, so a row's name lists
    // the bytes in the reverse order of its literal: 0x0ca2012b is 2b 01 a2 0c, with type 0x2b =
    // 43.
    QTest::addColumn<quint32>("word");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("rawType");
    QTest::addColumn<int>("b1");
    QTest::addColumn<int>("b2");
    QTest::addColumn<int>("b3");
    QTest::addColumn<QString>("text");

    // The bytes in brackets are left out when b1 to b3 are all ff and the type is not 254, as
    // here.
    QTest::newRow("84 ff ff ff") << 0xffffff84u << 132 << 132 << 0xff << 0xff << 0xff
                                 << "ProductInfo: SOLK (132)";
    // 200 has no table row, so type falls back to 254 while raw_type keeps 200. The brackets begin
    // with the raw byte, c8, and so preserve what the text would otherwise lose.
    QTest::newRow("c8 ff ff ff") << 0xffffffc8u << 254 << 200 << 0xff << 0xff << 0xff
                                 << "ProductInfo: unknown (254) [c8 ff ff ff]";
    QTest::newRow("84 00 00 00") << 0x00000084u << 132 << 132 << 0 << 0 << 0
                                 << "ProductInfo: SOLK (132) [84 00 00 00]";
    QTest::newRow("00 00 00 00") << 0u << 0 << 0 << 0 << 0 << 0
                                 << "ProductInfo: invalid (0) [00 00 00 00]";
    QTest::newRow("ff ff ff ff") << 0xffffffffu << 255 << 255 << 0xff << 0xff << 0xff
                                 << "ProductInfo: undefined (255)";
    QTest::newRow("fe ff ff ff") << 0xfffffffeu << 254 << 254 << 0xff << 0xff << 0xff
                                 << "ProductInfo: unknown (254) [fe ff ff ff]";
    QTest::newRow("byte order 2b 01 a2 0c") << 0x0ca2012bu << 43 << 43 << 0x01 << 0xa2 << 0x0c
                                            << "ProductInfo: BRAX (43) [2b 01 a2 0c]";
    // One byte other than ff is enough to bring the brackets back; here it is b2 with 7f.
    QTest::newRow("one further byte differs") << 0xff7fff84u << 132 << 132 << 0xff << 0x7f << 0xff
                                              << "ProductInfo: SOLK (132) [84 ff 7f ff]";
}

void tst_ProductCatalogue::productInfo()
{
    QFETCH(quint32, word);
    QFETCH(int, type);
    QFETCH(int, rawType);
    QFETCH(int, b1);
    QFETCH(int, b2);
    QFETCH(int, b3);
    QFETCH(QString, text);

    const ProductInfo info = ProductInfo::from_word(word);
    QCOMPARE(int(info.type), type);
    QCOMPARE(info.raw_type, rawType);
    QCOMPARE(int(info.b1), b1);
    QCOMPARE(int(info.b2), b2);
    QCOMPARE(int(info.b3), b3);
    QCOMPARE(info.text(), text);
}

void tst_ProductCatalogue::emptyProductInfo()
{
    // A default object differs from from_word(0). Both have type 0, but here b1 to b3 are ff, so
    // the text has no brackets, while the zero word adds [00 00 00 00].
    const ProductInfo empty;
    QCOMPARE(int(empty.type), 0);
    QCOMPARE(empty.raw_type, 0);
    QVERIFY(empty.b1 == 0xff && empty.b2 == 0xff && empty.b3 == 0xff);
    QCOMPARE(empty.text(), QStringLiteral("ProductInfo: invalid (0)"));
}

void tst_ProductCatalogue::articleFollowsTheName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("said");
    // A code is said letter by letter, a word as written.
    QTest::newRow("code of a consonant") << "V3S"
                                         << "a V3S";
    // M is a consonant but is said "em", so the sound and not the letter decides.
    QTest::newRow("code of a letter said with a vowel") << "M20 or M20S"
                                                        << "an M20 or M20S";
    // A code needs no digit: SX is spelled out, beginning with "ess", whereas an ordinary word in
    // S would take "a".
    QTest::newRow("code of upper-case letters") << "SX"
                                                << "an SX";
    // A leading digit goes by its sound as well, and "eight" begins with a vowel.
    QTest::newRow("code of eight") << "8K"
                                   << "an 8K";
    // The digit after the hyphen does not make this a code. Spelled out, H would be "aitch" and
    // call for "an".
    QTest::newRow("word with a hyphen") << "Halo-6"
                                        << "a Halo-6";
    QTest::newRow("word of a vowel") << "Orvane"
                                     << "an Orvane";
    // The first word, K7, settles the article, and the rest follows unchanged.
    QTest::newRow("two words") << "K7 Relay"
                               << "a K7 Relay";
    // An empty name stays empty, without a lone article in front of nothing.
    QTest::newRow("nothing") << ""
                             << "";
}

void tst_ProductCatalogue::articleFollowsTheName()
{
    QFETCH(QString, name);
    QFETCH(QString, said);
    QCOMPARE(with_article(name), said);
}

QTEST_GUILESS_MAIN(tst_ProductCatalogue)
#include "tst_productcatalogue.moc"
