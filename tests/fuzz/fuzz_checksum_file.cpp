// A checksum file beside a chosen image, in sha256sum's form, as a release tool or anyone wrote it.
#include "flash/imageproof.h"
#include "fuzzsupport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QString sha256;
    QString error;
    const bool found
        = image_proof::checksum_for(text, QStringLiteral("/srv/fw.bin"), &sha256, &error);
    // What is found is one SHA-256 in lower case; a refusal says why.
    if (found && (!image_proof::is_sha256(sha256) || sha256 != sha256.toLower()))
        abort();
    if (!found && error.isEmpty())
        abort();
    // A NUL anywhere is refused, whatever else the text holds.
    if (found && text.contains('\0'))
        abort();
    return 0;
}
