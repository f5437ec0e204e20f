#include "device/devicediscovery.h"

#include "device/foreigntext.h"
#include "device/keptoutput.h"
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
    // The serial is the line's last field; what it holds is taken as printed, quotes included,
    // so that a device with an odd serial number is still told apart and served.
    static const QRegularExpression pattern(QStringLiteral("serial=\"(.*)\"\\s*$"));
    return pattern;
}

namespace {

// A line of the listing whose strings hold what dfu-util never prints of a sound device: a
// quote inside its serial number, a control character anywhere.
bool sound_line(const QString &text, const QRegularExpressionMatch &serial)
{
    QString line = text;
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    if (holds_control_characters(line))
        return false;
    if (!serial.hasMatch())
        return !line.contains(QLatin1String("serial=\""));
    return !serial.captured(1).contains(QLatin1Char('"'));
}

} // namespace

QList<ListingLine> listing_lines(const QString &output)
{
    static const QRegularExpression path_pattern(QStringLiteral("path=\"([^\"]*)\""));
    static const QRegularExpression devnum_pattern(QStringLiteral("devnum=(\\d+)"));
    QList<ListingLine> lines;
    // The line a string of which may have broken onto the lines that follow it.
    int open_line = -1;
    for (const QString &text : output.split(QLatin1Char('\n'))) {
        if (!dfu_line_pattern().match(text).hasMatch()) {
            // dfu-util prints each device line at once: text between two of them that is not a
            // line of its own is the rest of a string of the line before.
            if (text.startsWith(QLatin1String("Found ")))
                open_line = -1;
            else if (open_line >= 0 && !text.trimmed().isEmpty()
                     && !KeptOutput::left_out_marker(text))
                lines[open_line].broken = true;
            continue;
        }
        const QRegularExpressionMatch serial = serial_pattern().match(text);
        const QRegularExpressionMatch devnum = devnum_pattern.match(text);
        ListingLine line;
        line.text = text;
        line.port_path = path_pattern.match(text).captured(1);
        line.devnum = devnum.hasMatch() ? devnum.captured(1).toInt() : -1;
        line.serial = serial.captured(1);
        line.has_serial = serial.hasMatch();
        line.broken = !sound_line(text, serial);
        lines.append(line);
        open_line = lines.size() - 1;
    }
    return lines;
}

DeviceListParse parse_device_list(const QString &output)
{
    DeviceListParse result;
    const QList<ListingLine> lines = listing_lines(output);
    result.devices = devices_of(lines);
    result.unreadable = int(std::count_if(result.devices.begin(), result.devices.end(),
                                          [](const ListedDevice &d) { return d.unreadable; }));
    result.devices.erase(std::remove_if(result.devices.begin(), result.devices.end(),
                                        [](const ListedDevice &d) { return d.unreadable; }),
                         result.devices.end());
    for (const ListingLine &line : lines) {
        // An unreadable device's serial is no serial of a device.
        if (line.broken)
            continue;
        if (!line.usable_serial()) {
            qDebug() << line.text;
            result.classification = no_dfu_device;
            return result;
        }
        ++result.lines;
        // Only a repeat of the serial just before is dropped: one device's lines come together.
        if (result.serials.isEmpty() || result.serials.last() != line.serial)
            result.serials.append(line.serial);
    }
    if (result.unreadable > 0) {
        qDebug() << "A device's lines cannot be read:" << result.unreadable;
        result.classification = no_dfu_device;
        result.serials.clear();
        return result;
    }
    if (result.serials.isEmpty())
        result.classification = no_dfu_device;
    else if (result.serials.size() == 1)
        result.classification = result.lines == 4 ? one_dfu_device : invalid_dfu_device;
    else
        result.classification = multiple_dfu_devices;
    return result;
}

QString unreadable_device_text()
{
    return QStringLiteral("a device in its bootloader cannot be read: its serial number or "
                          "another of its strings holds a quote or a control character; it is "
                          "not served");
}

ReadinessHint hint_from_errors(const QString &errors)
{
    // dfu-util 0.9 and 0.10 name no cause for either: a bare "Cannot open DFU device 0483:df11"
    // is a refused open, a bare "Cannot claim interface" a device another program holds.
    static const QRegularExpression bare_busy(QStringLiteral("Cannot claim interface\\s*$"),
                                              QRegularExpression::MultilineOption);
    if (errors.contains(QLatin1String("LIBUSB_ERROR_ACCESS")) || count_access_denied(errors) > 0)
        return access_denied;
    if (errors.contains(QLatin1String("LIBUSB_ERROR_BUSY")) || bare_busy.match(errors).hasMatch())
        return device_busy;
    return no_hint;
}

DeviceListing find_devices()
{
    const ToolResult result = run_tool(cmd_list);
    DeviceListing listing;
    listing.exit_code = result.exit_code;
    listing.hung = result.hung;
    listing.errors = result.errors;
    listing.hint = hint_from_errors(result.errors);
    if (!result.start_error.isEmpty()) {
        listing.hint = tool_cannot_start;
        listing.errors = result.start_error;
    }
    listing.denied_devnums = access_denied_devnums(result.errors);
    listing.access_denied = listing.denied_devnums.size();
    if (result.exit_code == 0)
        listing.parse = parse_device_list(result.output);
    return listing;
}

DeviceList list_devices()
{
    return find_devices().device_list();
}

DeviceList DeviceListing::device_list() const
{
    DeviceList list;
    list.hint = hint;
    list.errors = errors;
    if (exit_code != 0)
        return list;
    // A bootloader that cannot be opened is attached all the same: with it, one is not the only.
    list.not_exactly_one = parse.classification != one_dfu_device || device_count() != 1;
    list.serials = parse.serials;
    if (!list.not_exactly_one)
        list.device = parse.devices.value(0);
    list.count = device_count();
    if (list.hint == no_hint && list.count > 1)
        list.hint = several_devices;
    if (list.hint == no_hint && parse.unreadable > 0)
        list.hint = unreadable_device;
    return list;
}

PortListing DeviceListing::port_listing() const
{
    PortListing listing;
    listing.exit_code = exit_code;
    listing.hung = hung;
    if (exit_code != 0)
        return listing;
    listing.devices = parse.devices;
    listing.access_denied = access_denied;
    listing.denied_devnums = denied_devnums;
    listing.hint = hint;
    listing.count = device_count();
    listing.unreadable = parse.unreadable;
    return listing;
}

int DeviceListing::device_count() const
{
    // Devices that cannot be read may be forged: together they count as one.
    if (parse.unreadable > 0)
        return int(parse.devices.size()) + 1 + access_denied;
    const int listed
        = qMax(qMax(int(parse.devices.size()), int(parse.serials.size())), (parse.lines + 3) / 4);
    return listed + access_denied;
}

QString PortListing::failure() const
{
    if (!hung.isEmpty())
        return hung;
    return QStringLiteral("dfu-util -l ended with exit code %1").arg(exit_code);
}

const ListedDevice *PortListing::at(const QString &port_path) const
{
    for (const ListedDevice &device : devices) {
        if (device.port_path == port_path)
            return &device;
    }
    return nullptr;
}

QList<ListedDevice> devices_of(const QList<ListingLine> &lines)
{
    QList<ListedDevice> devices;
    int previous = -1;
    for (const ListingLine &line : lines) {
        int index = 0;
        while (index < devices.size() && devices.at(index).port_path != line.port_path)
            ++index;
        if (index == devices.size()) {
            devices.append({ line.port_path, line.serial, 0, line.devnum });
        } else if (index != previous) {
            // One device's lines come together: lines of a port that come back after another
            // port's were forged, and it is not known which.
            devices[index].unreadable = true;
            devices[previous].unreadable = true;
        }
        ListedDevice &device = devices[index];
        if (line.broken)
            device.unreadable = true;
        ++device.line_count;
        previous = index;
    }
    return devices;
}

QList<ListedDevice> parse_listed_devices(const QString &output)
{
    return devices_of(listing_lines(output));
}

int count_access_denied(const QString &errors)
{
    return access_denied_devnums(errors).size();
}

QList<int> access_denied_devnums(const QString &errors)
{
    // 0.11 names the cause and the bus address ("found on devnum 5 (LIBUSB_ERROR_ACCESS)"); 0.9
    // and 0.10 print the line without either. On Windows a device without a WinUSB driver
    // cannot be opened either: "not supported".
    static const QRegularExpression denied_pattern(
        QStringLiteral(
            "Cannot open DFU device 0483:df11"
            "(?:\\s*$|(?: found on devnum (\\d+))?.*LIBUSB_ERROR_(?:ACCESS|NOT_SUPPORTED))"),
        QRegularExpression::MultilineOption);
    QList<int> devnums;
    for (auto matches = denied_pattern.globalMatch(errors); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        bool number = false;
        const int devnum = match.captured(1).toInt(&number);
        devnums << (number ? devnum : -1);
    }
    return devnums;
}

PortListing list_device_ports()
{
    return find_devices().port_listing();
}

bool still_attached(const DeviceSelection &device)
{
    const PortListing listing = list_device_ports();
    if (device.port_path.isEmpty()) {
        // Without a port it must be the only device, and carry the serial number.
        return listing.devices.size() == 1 && listing.devices.first().complete()
            && listing.devices.first().serial == device.serial;
    }
    const ListedDevice *listed = listing.at(device.port_path);
    return listed && listed->complete() && listed->serial == device.serial;
}
