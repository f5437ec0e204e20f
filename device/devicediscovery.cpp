#include "device/devicediscovery.h"

#include "device/toolrunner.h"

#include <QDebug>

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
