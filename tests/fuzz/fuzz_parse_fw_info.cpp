// The firmware information block comes from the device's flash or from an image file.
#include "fuzzsupport.h"
#include "info/fwinfo.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const FwInfo info = parse_fw_info(bytes);
    // A text slot holds at most 31 bytes, so no text can be longer than 31 characters.
    if (info.name.size() > 31 || info.revision.size() > 31)
        abort();
    for (const auto &pair : info.details) {
        if (pair.first.isEmpty() || pair.second.isEmpty())
            abort();
    }
    if (!info.valid && !info.details.isEmpty())
        abort();
    (void)info.text();
    return 0;
}
