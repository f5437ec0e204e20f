#pragma once
// Byte layout of the firmware information block and of the OTP information record.
// Header-only so that the image generator, the simulator data and the parsers share one
// definition.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QtEndian>

namespace fwblock {

constexpr quint32 begin_marker = 0x01234712;
constexpr quint32 end_marker = 0x01234713;
constexpr int product_offset = 4;
constexpr int name_offset = 8;
constexpr int revision_offset = 40;
constexpr int pairs_offset = 72;
constexpr int slot_size = 32;
constexpr int pair_size = 2 * slot_size;
constexpr int max_marker_offset = 1948;
// Where the block lies in the product's images.
constexpr int image_offset = 428;

inline QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// A 32-byte slot: the UTF-8 text, cut to 31 bytes, NUL-padded.
inline QByteArray text_slot(const QString &text)
{
    QByteArray bytes = text.toUtf8().left(slot_size - 1);
    bytes.append(QByteArray(slot_size - bytes.size(), '\0'));
    return bytes;
}

inline QByteArray make_block(quint32 product_word, const QString &name, const QString &revision,
                             const QList<QPair<QString, QString>> &details)
{
    QByteArray block
        = le32(begin_marker) + le32(product_word) + text_slot(name) + text_slot(revision);
    for (const auto &pair : details)
        block += text_slot(pair.first) + text_slot(pair.second);
    return block + le32(end_marker);
}

} // namespace fwblock

namespace otprecord {

constexpr quint32 marker = 0x01234711;
constexpr int record_size = 16;
constexpr int block_size = 512;
constexpr int max_record_offset = 496;

// A 16-byte record: marker, product word, eight further bytes.
inline QByteArray make_record(quint32 product_word, const QByteArray &extra = QByteArray(8, '\0'))
{
    return fwblock::le32(marker) + fwblock::le32(product_word)
        + extra.left(8).leftJustified(8, '\0');
}

} // namespace otprecord
