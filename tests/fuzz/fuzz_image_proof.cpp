// Any bytes as a chosen image file, read as velkora-flash reads one, then proven: only the whole
// file with its own SHA-256, or a DfuSe file that passed its checks, is ever taken.
#include "flash/firmwareimage.h"
#include "flash/imageproof.h"
#include "fuzzsupport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

QString sha256_of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// No file lies beside it: only the SHA-256 given counts.
const QString path = QStringLiteral("/nonexistent/velkora-fuzz/fw.bin");

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    FirmwareImage image;
    QString error;
    if (!image.unpack(file, &error)) {
        if (error.isEmpty())
            abort();
        return 0;
    }
    if (image.raw().isEmpty() || image.file_sha256() != sha256_of(file))
        abort();
    const QString unproven = image_proof::prove(image, path, QString(), &error);
    if (unproven != (image.is_dfuse() ? QStringLiteral("dfuse") : QString()))
        abort();
    const QString whole = image_proof::prove(image, path, sha256_of(file).toUpper(), &error);
    if (whole != (image.is_dfuse() ? QStringLiteral("dfuse") : QStringLiteral("sha256-option")))
        abort();
    // The same file one byte short is never the one the whole file's SHA-256 names.
    if (size > 1) {
        FirmwareImage cut;
        if (cut.unpack(file.left(file.size() - 1), &error)
            && !image_proof::prove(cut, path, sha256_of(file), &error).isEmpty())
            abort();
    }
    return 0;
}
