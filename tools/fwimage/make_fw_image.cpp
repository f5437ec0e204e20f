// Writes the firmware images the program carries and the simulator uses:
//   image    a raw flash image with a Cortex-M vector table and the information block at 428
//   dfuse    the DfuSe container of a raw image, for alternate setting 0 at 0x08000000
//   otp      a 512-byte OTP block, erased but for one information record (or none: --blank)
//   flip     a copy of a raw image with one byte inverted, by default half-way into it
#include "info/fwinfoblock.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QtEndian>

#include <cstdio>

namespace {

constexpr quint32 flash_base = 0x08000000;
constexpr quint32 stack_top = 0x20020000;
constexpr int vector_count = 98; // STM32F405: 16 system plus 82 interrupt vectors

// Deterministic filler that looks like Thumb code to the eye and to compression.
QByteArray code_bytes(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

QByteArray make_image(int size, quint32 product_word, const QString &name, const QString &revision,
                      const QList<QPair<QString, QString>> &details, bool with_block)
{
    QByteArray image;
    image += fwblock::le32(stack_top);
    image += fwblock::le32(flash_base + 0x400 + 1); // reset handler, Thumb bit set
    for (int i = 2; i < vector_count; ++i)
        image += fwblock::le32(i < 16 && (i == 7 || i == 8 || i == 9 || i == 10 || i == 13)
                                   ? 0
                                   : flash_base + 0x600 + 1); // default handler
    image += QByteArray(fwblock::image_offset - image.size(), '\xff');
    if (with_block)
        image += fwblock::make_block(product_word, name, revision, details);
    const quint32 seed = qHash(revision) ^ product_word;
    image += code_bytes(size - image.size(), seed);
    return image;
}

quint32 dfu_crc(const QByteArray &data)
{
    quint32 crc = 0xffffffff;
    for (char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc; // DFU keeps the register without the final inversion
}

QByteArray le16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray make_dfuse(const QByteArray &raw)
{
    QByteArray element = fwblock::le32(flash_base) + fwblock::le32(quint32(raw.size())) + raw;
    QByteArray target = QByteArray("Target") + char(0) /* alternate setting */
        + fwblock::le32(1) + QByteArray("Internal Flash").leftJustified(255, '\0')
        + fwblock::le32(quint32(element.size())) + fwblock::le32(1) + element;
    QByteArray file = QByteArray("DfuSe") + char(1) + fwblock::le32(quint32(11 + target.size()))
        + char(1) + target;
    file
        += le16(0xffff) + le16(0xdf11) + le16(0x0483) + le16(0x011a) + QByteArray("UFD") + char(16);
    return file + fwblock::le32(dfu_crc(file));
}

bool write_file(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        std::fprintf(stderr, "make_fw_image: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument("mode", "image, dfuse, otp or flip");
    parser.addPositionalArgument("output", "file to write");
    parser.addOptions({
        { "input", "raw image to wrap (dfuse)", "path" },
        { "size", "image size in bytes", "bytes", "307200" },
        { "product", "product id byte", "id", "132" },
        { "name", "name slot", "text", "Solkin" },
        { "revision", "revision slot", "text", "2.8.1" },
        { "detail", "detail pair key=value, repeatable", "pair" },
        { "no-info-block", "leave the firmware information block out (image)" },
        { "offset", "record offset (otp) or byte to invert (flip)", "bytes" },
        { "blank", "otp: no record, every byte erased" },
    });
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 2)
        parser.showHelp(2);

    if (args[0] == "dfuse" || args[0] == "flip") {
        QFile in(parser.value("input"));
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "make_fw_image: cannot read %s\n", qPrintable(in.fileName()));
            return 1;
        }
        if (args[0] == "dfuse")
            return write_file(args[1], make_dfuse(in.readAll())) ? 0 : 1;
        QByteArray image = in.readAll();
        // Past the first 2048 bytes, so the information block still reads as the original.
        const int offset = parser.isSet("offset") ? parser.value("offset").toInt()
                                                  : qMax(2048, image.size() / 2);
        if (offset < 0 || offset >= image.size()) {
            std::fprintf(stderr, "make_fw_image: offset %d outside the image\n", offset);
            return 1;
        }
        image[offset] = char(~quint8(image[offset]));
        return write_file(args[1], image) ? 0 : 1;
    }
    if (args[0] == "otp") {
        QByteArray block(otprecord::block_size, '\xff');
        if (!parser.isSet("blank")) {
            const int offset = parser.value("offset").toInt();
            if (offset < 0 || offset > otprecord::max_record_offset) {
                std::fprintf(stderr, "make_fw_image: record offset %d too large\n", offset);
                return 1;
            }
            const quint32 word = 0xffffff00u | (parser.value("product").toUInt() & 0xff);
            block.replace(offset, otprecord::record_size, otprecord::make_record(word));
        }
        return write_file(args[1], block) ? 0 : 1;
    }
    if (args[0] != "image")
        parser.showHelp(2);

    QList<QPair<QString, QString>> details;
    for (const QString &pair : parser.values("detail")) {
        const int eq = pair.indexOf('=');
        details.append({ pair.left(eq), pair.mid(eq + 1) });
    }
    const quint32 product_word = 0xffffff00u | (parser.value("product").toUInt() & 0xff);
    const QByteArray image
        = make_image(parser.value("size").toInt(), product_word, parser.value("name"),
                     parser.value("revision"), details, !parser.isSet("no-info-block"));
    return write_file(args[1], image) ? 0 : 1;
}
