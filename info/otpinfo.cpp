/*
 * Finds the product record in an OTP dump and decodes it. A file that cannot be opened gives a
 * record neither valid nor blank, whereas an empty one counts as blank.
 */
#include "info/otpinfo.h"

#include "info/fwinfoblock.h"

#include <QDebug>
#include <QFile>
#include <QtEndian>

namespace {
// Id 35 in an OTP record is read as the K7 Relay id 43.
constexpr char legacy_k7_id = 35;
constexpr char k7_id = 43;
} // namespace

OtpInfo parse_otp_info(const QByteArray &block)
{
    OtpInfo info;
    if (block.isEmpty() || block.count('\xff') == block.size()) {
        info.blank = true;
        return info;
    }

    const QByteArray marker = fwblock::le32(otprecord::marker);
    // The last marker decides, with no fallback to an earlier one if it is misplaced. A record
    // must start at a multiple of 16, at most 496, the last slot of a 512-byte block.
    const int at = block.lastIndexOf(marker);
    if (at < 0 || at % otprecord::record_size != 0 || at > otprecord::max_record_offset
        || block.size() - at < otprecord::record_size)
        return info;

    QByteArray record = block.mid(at, otprecord::record_size);
    // Replaced in the copy before decoding, so raw_type becomes 43 as well.
    if (record.at(4) == legacy_k7_id)
        record[4] = k7_id;

    info.product = ProductInfo::from_word(qFromLittleEndian<quint32>(record.constData() + 4));
    info.extra = record.mid(8, 8);

    if (is_defined_type(info.product.type)) {
        info.valid = true;
        if (!is_known_type(info.product.type)) {
            qInfo() << "Unknown device type according to OTP info, " << info.product.text();
            // With type 0 an unlisted product matches no listed one; raw_type still holds the id.
            info.product.type = 0;
            info.valid = false;
        }
    } else {
        qInfo() << "Device not used, has invalid info in its OTP info.";
    }
    return info;
}

OtpInfo read_otp_info(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return OtpInfo();
    return parse_otp_info(file.readAll());
}

QString OtpInfo::text() const
{
    return QStringLiteral("OTP info:\nMarker %1\nProduct: %2\n")
        .arg(valid ? QStringLiteral("valid") : QStringLiteral("invalid"), product.text());
}
