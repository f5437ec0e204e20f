#pragma once
// Names one device to the device tool when several may be attached: by the USB port it is
// plugged into and by its serial number.

#include <QString>
#include <QStringList>

struct DeviceSelection {
    // As the listing prints it in path="..." (dfu-util -p), e.g. "1-2.3"; empty: any port.
    QString port_path;
    // As the listing prints it in serial="..." (dfu-util -S); empty: any serial number.
    QString serial;

    // The tool's filter arguments for the fields that are set: "-p" path, then "-S" serial.
    // A serial that cannot name the device to the tool (none, "UNKNOWN", or one with a comma,
    // which splits -S, or a quote) is left out: the port alone names it then.
    QStringList arguments() const;
    // Whether the serial can be passed to the tool as it is.
    static bool serial_usable(const QString &serial);
};
