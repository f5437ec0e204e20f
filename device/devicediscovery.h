#pragma once
// Finds the product's DFU bootloader in the device tool's listing.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

enum DeviceListClass {
    no_dfu_device = 0,
    one_dfu_device = 1,
    invalid_dfu_device = 2,
    multiple_dfu_devices = 3,
};

// Why no single usable device was found, when the listing tells.
enum ReadinessHint {
    no_hint = 0,
    access_denied = 1, // a device is there, but this user may not open it
    device_busy = 2, // another program holds the device
    several_devices = 3,
};

struct DeviceListParse
{
    DeviceListClass classification = no_dfu_device;
    QStringList serials;
    // DFU lines of the product; each device shows four.
    int lines = 0;
};

struct DeviceList
{
    bool not_exactly_one = true;
    QStringList serials;
    ReadinessHint hint = no_hint;
    // Devices seen, for several_devices.
    int count = 0;
    // What the tool wrote on its error stream.
    QString errors;
};

// The hint a failed or refused run's error text gives, if any.
ReadinessHint hint_from_errors(const QString &errors);

const QRegularExpression &dfu_line_pattern();
const QRegularExpression &serial_pattern();
DeviceListParse parse_device_list(const QString &output);
DeviceList list_devices();
