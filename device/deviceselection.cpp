#include "device/deviceselection.h"

bool DeviceSelection::serial_usable(const QString &serial)
{
    return !serial.isEmpty() && serial != QLatin1String("UNKNOWN")
        && !serial.contains(QLatin1Char(',')) && !serial.contains(QLatin1Char('"'));
}

QStringList DeviceSelection::arguments() const
{
    QStringList result;
    if (!port_path.isEmpty())
        result << QStringLiteral("-p") << port_path;
    // Without a port, an unusable serial still narrows nothing; the caller listed the device
    // as the only one right before.
    if (serial_usable(serial))
        result << QStringLiteral("-S") << serial;
    return result;
}
