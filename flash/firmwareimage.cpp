/*
 * Turns a firmware file into the raw bytes for the flash and checks them. read() fetches the file
 * under a size cap and hands it to unpack(), which hashes it, takes the image out of a DfuSe
 * container if the file starts with that signature, and parses the information block of what
 * remains. suits() judges this result against the accepted product, so it is called after a
 * successful read() or unpack().
 */
#include "flash/firmwareimage.h"

#include "flash/inputfile.h"
#include "info/productcatalogue.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace {

constexpr int prefix_size = 11;
constexpr int suffix_size = 16;
constexpr int target_prefix_size = 274;
constexpr int element_header_size = 8;

quint32 dfu_crc(const char *data, int size)
{
    quint32 crc = 0xffffffff;
    for (int i = 0; i < size; ++i) {
        crc ^= quint8(data[i]);
        // Eight steps, low bit first: 0u - (crc & 1u) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // DFU keeps the register without the final inversion.
    return crc;
}

// There is no bounds check here: callers make sure that four bytes follow the offset.
quint32 le32_at(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

quint16 le16_at(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

} // namespace

bool FirmwareImage::read(const QString &path, QString *error)
{
    // Far more than any image that fits, so a huge file is not read whole.
    QByteArray file;
    if (!input_file::read(path, QStringLiteral("the image"), input_file::image_cap, &file, error))
        return false;
    QString why;
    if (!unpack(file, &why)) {
        *error = QStringLiteral("the image %1: %2").arg(path, why);
        return false;
    }
    return true;
}

bool FirmwareImage::unpack(const QByteArray &file, QString *error)
{
    m_dfuse = file.startsWith("DfuSe");
    // Cleared at once, so that a failed unpack leaves no bytes of an earlier file in raw().
    m_raw.clear();
    m_file_sha256
        = QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
    if (m_dfuse) {
        if (!unpack_dfuse(file, error))
            return false;
    } else {
        m_raw = file;
    }
    // A DfuSe element of size zero passes the container's checks and is caught here, as an empty
    // raw file is.
    if (m_raw.isEmpty()) {
        *error = QStringLiteral("it holds no firmware (empty)");
        return false;
    }
    m_info = parse_fw_info(m_raw);
    return true;
}

// The sizes must agree with the file to the byte. For 1000 bytes of firmware the file has 11 + 274
// + 8 + 1000 + 16 = 1309 bytes: body is 1293, element is 285, the target size is 1008 and the
// element size 1000.
bool FirmwareImage::unpack_dfuse(const QByteArray &file, QString *error)
{
    const auto fail = [error](const QString &why) {
        *error = QStringLiteral("not a usable DfuSe file: ") + why;
        return false;
    };
    // From 27 bytes on, the suffix and the prefix fields up to byte 10 can be read without leaving
    // the file.
    if (file.size() < prefix_size + suffix_size)
        return fail(QStringLiteral("too short"));
    const int body = file.size() - suffix_size;
    // The suffix: bcdDevice, idProduct, idVendor, bcdDFU 0x011a, "UFD", its length, the CRC.
    if (file.mid(body + 8, 3) != "UFD" || quint8(file.at(body + 11)) != suffix_size
        || le16_at(file, body + 6) != 0x011a)
        return fail(QStringLiteral("no DfuSe suffix"));
    const quint32 crc = le32_at(file, file.size() - 4);
    if (crc != dfu_crc(file.constData(), file.size() - 4))
        return fail(QStringLiteral("its CRC does not match (the file is damaged)"));
    const quint16 product = le16_at(file, body + 2);
    const quint16 vendor = le16_at(file, body + 4);
    // 0xffff is taken as any vendor or product, so only a different specific id is refused.
    if ((vendor != 0xffff && vendor != 0x0483) || (product != 0xffff && product != 0xdf11))
        return fail(QStringLiteral("it is for USB device %1:%2, not 0483:df11")
                        .arg(vendor, 4, 16, QLatin1Char('0'))
                        .arg(product, 4, 16, QLatin1Char('0')));
    if (quint8(file.at(5)) != 1 || le32_at(file, 6) != quint32(body))
        return fail(QStringLiteral("its prefix does not match its size"));
    if (quint8(file.at(10)) != 1)
        return fail(QStringLiteral("%1 targets, not one").arg(quint8(file.at(10))));
    const int target = prefix_size;
    if (body - target < target_prefix_size || file.mid(target, 6) != "Target")
        return fail(QStringLiteral("no target prefix"));
    if (quint8(file.at(target + 6)) != 0)
        return fail(QStringLiteral("its target is alternate setting %1, not the internal flash (0)")
                        .arg(quint8(file.at(target + 6))));
    const quint32 target_size = le32_at(file, target + 266);
    const quint32 elements = le32_at(file, target + 270);
    const int element = target + target_prefix_size;
    // The target prefix was found to fit, so body - element is zero or more and the cast keeps its
    // value.
    if (target_size != quint32(body - element))
        return fail(QStringLiteral("its target's size does not match the file"));
    if (elements != 1)
        return fail(QStringLiteral("%1 elements, not one").arg(elements));
    if (target_size < element_header_size)
        return fail(QStringLiteral("its element is cut short"));
    const quint32 address = le32_at(file, element);
    const quint32 size = le32_at(file, element + 4);
    if (address != flash_base)
        return fail(QStringLiteral("its element is at 0x%1, not 0x%2")
                        .arg(address, 8, 16, QLatin1Char('0'))
                        .arg(flash_base, 8, 16, QLatin1Char('0')));
    // With both sizes tied to the file, the int cast and mid() below stay within the body.
    if (size != target_size - element_header_size)
        return fail(QStringLiteral("its element's size does not match its target"));
    m_raw = file.mid(element + element_header_size, int(size));
    return true;
}

bool FirmwareImage::suits(quint8 accepted_type, QString *error) const
{
    if (m_raw.size() > flash_size) {
        *error = QStringLiteral("%1 bytes do not fit the flash (%2 bytes)")
                     .arg(m_raw.size())
                     .arg(flash_size);
        return false;
    }
    if (!m_info.valid) {
        *error = QStringLiteral("it has no firmware information block");
        return false;
    }
    if (m_info.product.type != accepted_type) {
        const QString name = short_name_of(m_info.product.type);
        *error = QStringLiteral("it is firmware for %1 (%2), not %3")
                     .arg(name.isEmpty() ? QStringLiteral("an unlisted product") : name)
                     .arg(m_info.product.raw_type)
                     .arg(short_name_of(accepted_type));
        return false;
    }
    // Without a revision there would be nothing to compare a unit's firmware with.
    if (m_info.revision.isEmpty()) {
        *error = QStringLiteral("its information block names no revision");
        return false;
    }
    return true;
}

QString FirmwareImage::sha256() const
{
    // For a DfuSe file this differs from file_sha256(), which covers the container too.
    return QString::fromLatin1(QCryptographicHash::hash(m_raw, QCryptographicHash::Sha256).toHex());
}
