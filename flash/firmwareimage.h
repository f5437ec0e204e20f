#pragma once
// A firmware image the technician chose (velkora-flash --image): a raw image for 0x08000000
// or a DfuSe file holding one, told apart by content. It is checked before any device is
// touched: a DfuSe file's prefix, suffix and CRC, the information block, and that it fits.

#include "info/fwinfo.h"

#include <QByteArray>
#include <QString>

class FirmwareImage {
public:
    // The internal flash of the STM32F405 the product carries (its DFU alternate setting 0:
    // 4 x 16 KiB, 64 KiB, 7 x 128 KiB).
    static constexpr quint32 flash_base = 0x08000000;
    static constexpr int flash_size = 1024 * 1024;

    // Reads the file (a regular file of bounded size) and takes the raw image out of a DfuSe
    // container; false with why.
    bool read(const QString &path, QString *error);
    // The same for the file's bytes.
    bool unpack(const QByteArray &file, QString *error);
    // Whether the image names the accepted product in its information block and fits the
    // flash; false with why.
    bool suits(quint8 accepted_type, QString *error) const;

    bool is_dfuse() const { return m_dfuse; }
    // The bytes written from flash_base and compared on read-back.
    const QByteArray &raw() const { return m_raw; }
    const FwInfo &info() const { return m_info; }
    // Of the raw bytes, as lower-case hex.
    QString sha256() const;
    // Of the whole file as read (for a raw image, its raw bytes), as a checksum file gives it.
    const QString &file_sha256() const { return m_file_sha256; }

private:
    bool unpack_dfuse(const QByteArray &file, QString *error);

    QByteArray m_raw;
    FwInfo m_info;
    QString m_file_sha256;
    bool m_dfuse = false;
};
