// The device tool's error stream, read as UTF-8, through the readers of the hints it gives.
// A bootloader counted as denied is also a hint of denied access.
#include "device/devicediscovery.h"
#include "fuzzsupport.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString errors = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const ReadinessHint hint = hint_from_errors(errors);
    if (hint != no_hint && hint != access_denied && hint != device_busy)
        abort();
    const int denied = count_access_denied(errors);
    if (denied < 0 || denied > errors.count(QLatin1String("Cannot open DFU device")))
        abort();
    if (denied > 0 && hint != access_denied)
        abort();
    return 0;
}
