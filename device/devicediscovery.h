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

struct DeviceListParse
{
    DeviceListClass classification = no_dfu_device;
    QStringList serials;
};

struct DeviceList
{
    bool not_exactly_one = true;
    QStringList serials;
};

const QRegularExpression &dfu_line_pattern();
const QRegularExpression &serial_pattern();
DeviceListParse parse_device_list(const QString &output);
DeviceList list_devices();
