// The listing is the device tool's standard output, cut at a zero byte and read as UTF-8,
// as the tool runner hands it on.
#include "device/devicediscovery.h"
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
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const DeviceListParse parse = parse_device_list(QString::fromUtf8(bytes));
    switch (parse.classification) {
    case one_dfu_device:
    case invalid_dfu_device:
        if (parse.serials.size() != 1)
            abort();
        break;
    case multiple_dfu_devices:
        if (parse.serials.size() < 2)
            abort();
        break;
    case no_dfu_device:
        break;
    default:
        abort();
    }
    for (const QString &serial : parse.serials) {
        if (serial.isEmpty())
            abort();
    }
    return 0;
}
