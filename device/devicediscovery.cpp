#include "device/devicediscovery.h"

#include "device/toolrunner.h"

#include <QDebug>

#include <algorithm>

const QRegularExpression &dfu_line_pattern()
{
    static const QRegularExpression pattern(QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200"));
    return pattern;
}

const QRegularExpression &serial_pattern()
{
    static const QRegularExpression pattern(QStringLiteral("serial=\"([0-9a-fA-F]+)\""));
    return pattern;
}

DeviceListParse parse_device_list(const QString &output)
{
    DeviceListParse result;
    result.devices = parse_listed_devices(output);
    int line_count = 0;
    bool matched = false;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!dfu_line_pattern().match(line).hasMatch())
            continue;
        matched = true;
        const QRegularExpressionMatch serial = serial_pattern().match(line);
        if (!serial.hasMatch()) {
            qDebug() << line;
            result.classification = no_dfu_device;
            return result;
        }
        ++line_count;
        ++result.lines;
        const QString number = serial.captured(1);
        // Only a repeat of the serial just before is dropped: one device's lines come together.
        if (result.serials.isEmpty() || result.serials.last() != number)
            result.serials.append(number);
    }
    if (!matched || result.serials.isEmpty())
        result.classification = no_dfu_device;
    else if (result.serials.size() == 1)
        result.classification = line_count == 4 ? one_dfu_device : invalid_dfu_device;
    else
        result.classification = multiple_dfu_devices;
    return result;
}

ReadinessHint hint_from_errors(const QString &errors)
{
    if (errors.contains(QLatin1String("LIBUSB_ERROR_ACCESS")))
        return access_denied;
    if (errors.contains(QLatin1String("LIBUSB_ERROR_BUSY")))
        return device_busy;
    return no_hint;
}

DeviceList list_devices()
{
    DeviceList list;
    const ToolResult result = run_tool(cmd_list);
    list.hint = hint_from_errors(result.errors);
    list.errors = result.errors;
    if (result.exit_code != 0)
        return list;
    const DeviceListParse parse = parse_device_list(result.output);
    list.not_exactly_one = parse.classification != one_dfu_device;
    list.serials = parse.serials;
    list.count = qMax(int(parse.serials.size()), (parse.lines + 3) / 4);
    if (list.hint == no_hint && list.count > 1)
        list.hint = several_devices;
    return list;
}

const ListedDevice *PortListing::at(const QString &port_path) const
{
    for (const ListedDevice &device : devices) {
        if (device.port_path == port_path)
            return &device;
    }
    return nullptr;
}

QList<ListedDevice> parse_listed_devices(const QString &output)
{
    static const QRegularExpression path_pattern(QStringLiteral("path=\"([^\"]*)\""));
    static const QRegularExpression any_serial_pattern(QStringLiteral("serial=\"([^\"]*)\""));
    QList<ListedDevice> devices;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!dfu_line_pattern().match(line).hasMatch())
            continue;
        const QString path = path_pattern.match(line).captured(1);
        auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const ListedDevice &d) { return d.port_path == path; });
        if (device == devices.end()) {
            devices.append({ path, any_serial_pattern.match(line).captured(1), 0 });
            device = devices.end() - 1;
        }
        ++device->line_count;
    }
    return devices;
}

int count_access_denied(const QString &errors)
{
    static const QRegularExpression denied_pattern(
        QStringLiteral("Cannot open DFU device 0483:df11.*LIBUSB_ERROR_ACCESS"));
    int count = 0;
    for (auto matches = denied_pattern.globalMatch(errors); matches.hasNext(); matches.next())
        ++count;
    return count;
}

PortListing list_device_ports()
{
    const ToolResult result = run_tool(cmd_list);
    PortListing listing;
    listing.exit_code = result.exit_code;
    if (result.exit_code != 0)
        return listing;
    listing.devices = parse_listed_devices(result.output);
    listing.access_denied = count_access_denied(result.errors);
    return listing;
}

bool still_attached(const DeviceSelection &device)
{
    if (device.port_path.isEmpty()) {
        const DeviceList devices = list_devices();
        return !devices.not_exactly_one && devices.serials.value(0) == device.serial;
    }
    const PortListing listing = list_device_ports();
    const ListedDevice *listed = listing.at(device.port_path);
    return listed && listed->complete() && listed->serial == device.serial;
}
