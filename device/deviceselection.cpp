#include "device/deviceselection.h"

QStringList DeviceSelection::arguments() const
{
    QStringList result;
    if (!port_path.isEmpty())
        result << QStringLiteral("-p") << port_path;
    if (!serial.isEmpty())
        result << QStringLiteral("-S") << serial;
    return result;
}
