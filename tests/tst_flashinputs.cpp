// The files velkora-flash reads besides its command line: the slot names of a fixture and a
// firmware image the technician chose (raw or DfuSe), parsed in-process.

#include "flash/firmwareimage.h"
#include "flash/imageproof.h"
#include "flash/slotnames.h"
#include "support/files.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_FlashInputs : public QObject {
    Q_OBJECT

private slots:
    void slotNames();
    void malformedSlotNames_data();
    void malformedSlotNames();
    void unreadableSlotNames();
    void imageKinds();
    void unsuitableImage_data();
    void unsuitableImage();
    void everyTruncationOfADfuSeFile();
    void checksumFile_data();
    void checksumFile();
    void everyTruncationOfARawImage();
};

void tst_FlashInputs::slotNames()
{
    SlotNames names;
    QString error;
    QVERIFY2(names.parse("# fixture 2, left to right\r\n"
                         "1-2.1 slot A\r\n"
                         "\r\n"
                         "   1-2.3\tslot C  \r\n"
                         "3-1.4.2 #7\n",
                         &error),
             qPrintable(error));
    QCOMPARE(names.size(), 3);
    QCOMPARE(names.label(QStringLiteral("1-2.1")), QStringLiteral("slot A"));
    QCOMPARE(names.label(QStringLiteral("1-2.3")), QStringLiteral("slot C"));
    QCOMPARE(names.label(QStringLiteral("3-1.4.2")), QStringLiteral("#7"));
    // A port the file does not name keeps its path.
    QCOMPARE(names.label(QStringLiteral("1-2.2")), QStringLiteral("1-2.2"));
}

void tst_FlashInputs::malformedSlotNames_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("no label") << QByteArray("1-2.1 A\n1-2.2\n") << "line 2: expected a USB port";
    QTest::newRow("not a port path")
        << QByteArray("# ports\nslot-1 A\n") << "line 2: expected a USB port";
    QTest::newRow("port with a trailing dot") << QByteArray("1-2. A\n") << "line 1:";
    QTest::newRow("key=value form") << QByteArray("1-2.1=A\n") << "line 1:";
    QTest::newRow("port twice") << QByteArray("1-2.1 A\n1-2.2 B\n1-2.1 C\n")
                                << "line 3: 1-2.1 is named twice";
    QTest::newRow("label twice") << QByteArray("1-2.1 A\n1-2.2 A\n")
                                 << "line 2: 'A' already names 1-2.1";
    QTest::newRow("label is another slot's port")
        << QByteArray("1-2.1 A\n1-2.2 1-2.1\n")
        << "line 2: the label of 1-2.2 is another slot's port path, '1-2.1'";
    QTest::newRow("label is the port of a slot not named")
        << QByteArray("1-2.1 1-2.3\n")
        << "line 1: the label of 1-2.1 is another slot's port path, '1-2.3'";
    QTest::newRow("control character")
        << QByteArray("1-2.1 A\x1b[31m\n") << "line 1: the label of 1-2.1 holds a control";
    QTest::newRow("NUL in a label")
        << QByteArray("1-2.1 A\n\n1-2.2 B\0C\n", 19) << "line 3: holds a NUL byte";
}

void tst_FlashInputs::malformedSlotNames()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    SlotNames names;
    QString why;
    QVERIFY(!names.parse(text, &why));
    QVERIFY2(why.startsWith(error), qPrintable(why));
    // Nothing of a malformed file is taken.
    QCOMPARE(names.size(), 0);
}

void tst_FlashInputs::unreadableSlotNames()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("slots.txt"));
    SlotNames names;
    QString error;
    QVERIFY(!names.load(path, &error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot use the slot names in ") + path),
             qPrintable(error));
    QVERIFY(write_file(path, "1-2.1 A\nbad\n"));
    QVERIFY(!names.load(path, &error));
    QCOMPARE(error,
             path
                 + QStringLiteral(": line 2: expected a USB port path and a label, as in "
                                  "'1-2.3 slot 3', not 'bad'"));
}

// A DfuSe file is known by its content, whatever its name; it holds the same raw image.
void tst_FlashInputs::imageKinds()
{
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("fw.dfu"));
    const QString dfuse = dir.filePath(QStringLiteral("fw.bin"));
    QVERIFY(make_fw_image({ "image", raw, "--revision", "2.9.0" }));
    QVERIFY(make_fw_image({ "dfuse", dfuse, "--input", raw }));
    FirmwareImage from_raw;
    FirmwareImage from_dfuse;
    QString error;
    QVERIFY2(from_raw.read(raw, &error), qPrintable(error));
    QVERIFY2(from_dfuse.read(dfuse, &error), qPrintable(error));
    QVERIFY(!from_raw.is_dfuse());
    QVERIFY(from_dfuse.is_dfuse());
    QCOMPARE(from_dfuse.raw(), read_file(raw));
    QCOMPARE(from_dfuse.sha256(), from_raw.sha256());
    QCOMPARE(from_dfuse.info().revision, QStringLiteral("2.9.0"));
    QVERIFY2(from_dfuse.suits(132, &error), qPrintable(error));
}

void tst_FlashInputs::unsuitableImage_data()
{
    QTest::addColumn<QStringList>("generator");
    QTest::addColumn<QString>("error");
    QTest::newRow("another product")
        << QStringList { "--product", "43" } << "it is firmware for K7 (43), not V3S";
    QTest::newRow("an unlisted product")
        << QStringList { "--product", "200" } << "it is firmware for unknown (200), not V3S";
    QTest::newRow("no information block")
        << QStringList { "--no-info-block" } << "it has no firmware information block";
    QTest::newRow("a byte too large") << QStringList { "--size", "1048577" }
                                      << "1048577 bytes do not fit the flash (1048576 bytes)";
}

void tst_FlashInputs::unsuitableImage()
{
    QFETCH(QStringList, generator);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    QVERIFY(make_fw_image(QStringList { "image", path } + generator));
    FirmwareImage image;
    QString why;
    QVERIFY2(image.read(path, &why), qPrintable(why));
    QVERIFY(!image.suits(132, &why));
    QCOMPARE(why, error);
}

// Cut anywhere, or with any one byte changed, a DfuSe file is refused with a reason, never
// taken in part.
void tst_FlashInputs::everyTruncationOfADfuSeFile()
{
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("fw.bin"));
    const QString dfuse = dir.filePath(QStringLiteral("fw.dfu"));
    QVERIFY(make_fw_image({ "image", raw, "--size", "3000" }));
    QVERIFY(make_fw_image({ "dfuse", dfuse, "--input", raw }));
    const QByteArray file = read_file(dfuse);
    QString error;
    for (int size = 5; size < file.size(); ++size) {
        FirmwareImage image;
        QVERIFY2(!image.unpack(file.left(size), &error), qPrintable(QString::number(size)));
        QVERIFY(!error.isEmpty());
    }
    // Past the signature, which makes a raw file of it when changed.
    for (int at = 5; at < file.size(); at += 7) {
        QByteArray changed = file;
        changed[at] = char(changed.at(at) ^ 0x10);
        FirmwareImage image;
        QVERIFY2(!image.unpack(changed, &error), qPrintable(QString::number(at)));
    }
    FirmwareImage whole;
    QVERIFY2(whole.unpack(file, &error), qPrintable(error));
    QCOMPARE(whole.raw(), read_file(raw));
}

// sha256sum's lines as release tools write them; the line of the image's own name counts.
void tst_FlashInputs::checksumFile_data()
{
    const QByteArray hex(64, 'a');
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("result");
    QTest::newRow("text mode") << hex + "  fw.bin\n" << QString::fromLatin1(hex);
    QTest::newRow("binary mode, a path, CRLF, upper case") << QByteArray(64, 'A')
            + " *dist/fw.bin\r\n" << QString::fromLatin1(hex);
    QTest::newRow("a release's list") << QByteArray(64, 'b') + "  other.bin\n\n" + hex
            + "  fw.bin\n" << QString::fromLatin1(hex);
    QTest::newRow("escaped name") << "\\" + hex + "  fw.bin\n" << QString::fromLatin1(hex);
    QTest::newRow("only another file") << QByteArray(64, 'b') + "  other.bin\n"
                                       << "error: it names no file fw.bin";
    QTest::newRow("empty") << QByteArray() << "error: it names no file fw.bin";
    QTest::newRow("hex alone")
        << hex + "\n"
        << "error: line 1 is not in sha256sum's form (\"HEX  NAME\" or \"SHA256 (NAME) = HEX\")";
    QTest::newRow("short hex")
        << QByteArray(63, 'a') + "  fw.bin\n"
        << "error: line 1 is not in sha256sum's form (\"HEX  NAME\" or \"SHA256 (NAME) = HEX\")";
    // The forms sha256sum -c also reads.
    QTest::newRow("--tag form") << "SHA256 (fw.bin) = " + hex + "\n" << QString::fromLatin1(hex);
    QTest::newRow("--tag form, a path, escaped, another file first") << "SHA256 (other.bin) = "
            + QByteArray(64, 'b') + "\n\\SHA256 (dist/fw.bin) = " + hex
            + "\n" << QString::fromLatin1(hex);
    QTest::newRow("--tag form of another algorithm")
        << "SHA1 (fw.bin) = " + QByteArray(40, 'a') + "\n"
        << "error: line 1 is not in sha256sum's form (\"HEX  NAME\" or \"SHA256 (NAME) = HEX\")";
    QTest::newRow("comments") << "# release 2.9.0\n" + hex + "  fw.bin\n# end\n"
                              << QString::fromLatin1(hex);
    QTest::newRow("leading white space") << "  " + hex + "  fw.bin\n" << QString::fromLatin1(hex);
    QTest::newRow("a comment's sum is not taken") << "#" + QByteArray(64, 'b') + "  fw.bin\n" + hex
            + "  fw.bin\n" << QString::fromLatin1(hex);
    QTest::newRow("two sums for the image")
        << hex + "  fw.bin\n" + QByteArray(64, 'b') + "  fw.bin\n"
        << "error: line 2 gives fw.bin another SHA-256";
    QTest::newRow("NUL") << hex + "  fw.bin\n\n" + QByteArray(1, '\0') + "\n"
                         << "error: line 3 holds a NUL byte";
}

void tst_FlashInputs::checksumFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, result);
    QString sha256;
    QString error;
    const bool found
        = image_proof::checksum_for(text, QStringLiteral("/srv/images/fw.bin"), &sha256, &error);
    QCOMPARE(found ? sha256 : QStringLiteral("error: ") + error, result);
}

// A raw image cut anywhere is refused with the whole image's SHA-256, given or beside it; the
// whole image is proven, and without any SHA-256 nothing raw is.
void tst_FlashInputs::everyTruncationOfARawImage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    QVERIFY(make_fw_image({ "image", path, "--size", "3000" }));
    const QByteArray whole = read_file(path);
    FirmwareImage image;
    QString error;
    QVERIFY2(image.unpack(whole, &error), qPrintable(error));
    const QString sha256 = image.file_sha256();
    QCOMPARE(image_proof::prove(image, path, QString(), &error), QString());
    QVERIFY2(error.contains(QStringLiteral("sha256sum ") + path), qPrintable(error));
    QCOMPARE(image_proof::prove(image, path, sha256, &error), QStringLiteral("sha256-option"));
    QVERIFY(write_file(path + QStringLiteral(".sha256"), sha256.toLatin1() + "  fw.bin\n"));
    QCOMPARE(image_proof::prove(image, path, QString(), &error), QStringLiteral("sha256-file"));
    for (int size = 1; size < whole.size(); size += size < 600 ? 1 : 97) {
        FirmwareImage cut;
        QVERIFY(cut.unpack(whole.left(size), &error));
        QVERIFY2(image_proof::prove(cut, path, sha256, &error).isEmpty(), qPrintable(error));
        QVERIFY2(image_proof::prove(cut, path, QString(), &error).isEmpty(), qPrintable(error));
        QVERIFY(error.contains(QStringLiteral("is not the one its SHA-256")));
    }
}

QTEST_GUILESS_MAIN(tst_FlashInputs)
#include "tst_flashinputs.moc"
