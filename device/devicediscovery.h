#pragma once
// Finds the product's DFU bootloader in the device tool's listing.

#include "device/deviceselection.h"

#include <QList>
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
    // The device tool itself does not start (any more): no device can be seen at all.
    tool_cannot_start = 4,
    unreadable_device = 5, // a device's strings hold a quote or control characters
};

// One device of the listing, told apart from the others by the USB port it is plugged into.
struct ListedDevice {
    QString port_path;
    // As printed, whatever its characters ("UNKNOWN" when the device has none).
    QString serial;
    int line_count = 0;
    // Its address on the bus, new at every plug-in (and every return after a restart).
    int devnum = -1;

    // Its lines cannot be trusted: a string of its own (the serial number, an interface's
    // name) holds a quote or a control character, which may forge lines of other devices.
    bool unreadable = false;

    // The product's bootloader shows exactly four alternate settings.
    bool complete() const { return line_count == 4 && !unreadable; }
    DeviceSelection selection() const { return { port_path, serial }; }
};

// One line of the listing that names the product's bootloader, as the one reader of the
// listing takes it apart.
struct ListingLine {
    QString text;
    QString port_path;
    // The device's address on its bus: a new one at every plug-in.
    int devnum = -1;
    // As printed, whatever its characters; empty when the line has no serial field.
    QString serial;
    bool has_serial = false;
    // A quote or control character in its strings, or text that broke away from it onto lines
    // of its own: nothing of it can be trusted.
    bool broken = false;

    // A device that names no serial cannot be told from another one.
    bool usable_serial() const { return has_serial && !serial.isEmpty() && !broken; }
};

struct DeviceListParse {
    DeviceListClass classification = no_dfu_device;
    QStringList serials;
    // DFU lines of the product; each device shows four.
    int lines = 0;
    // Every device with a matching line, in order of appearance, whatever the classification;
    // the unreadable ones are only counted.
    QList<ListedDevice> devices;
    int unreadable = 0;
};

struct DeviceList {
    bool not_exactly_one = true;
    QStringList serials;
    // The one device, when there is exactly one.
    ListedDevice device;
    ReadinessHint hint = no_hint;
    // Devices seen, for several_devices.
    int count = 0;
    // What the tool wrote on its error stream.
    QString errors;
};

// What is said of a device that cannot be read (ListedDevice::unreadable).
QString unreadable_device_text();

// The hint a failed or refused run's error text gives, if any.
ReadinessHint hint_from_errors(const QString &errors);

const QRegularExpression &dfu_line_pattern();
const QRegularExpression &serial_pattern();
// The one reader of the listing: its lines of the product's bootloader, in order.
QList<ListingLine> listing_lines(const QString &output);
// The lines grouped by USB port, in order of appearance.
QList<ListedDevice> devices_of(const QList<ListingLine> &lines);
DeviceListParse parse_device_list(const QString &output);
DeviceList list_devices();

// The listing by USB port, for serving several devices at once.
struct PortListing {
    // The list command's; not 0 when the tool could not be run.
    int exit_code = -1;
    // Why the listing failed when the tool hung (ToolResult::hung).
    QString hung;
    QList<ListedDevice> devices;

    // Why the listing failed, for a person: the hung tool, or the exit code.
    QString failure() const;
    // How many of the product's bootloaders the tool could not open (no access), and their bus
    // addresses (-1 where the tool names none).
    int access_denied = 0;
    QList<int> denied_devnums;
    ReadinessHint hint = no_hint;
    // Every bootloader of the product attached, openable or not.
    int count = 0;
    // Devices whose lines cannot be read (ListedDevice::unreadable); not in devices.
    int unreadable = 0;

    const ListedDevice *at(const QString &port_path) const;
};

// One run of the list command, read once; the window and the command-line program each take
// the view they need.
struct DeviceListing {
    int exit_code = -1;
    QString hung;
    QString errors;
    ReadinessHint hint = no_hint;
    int access_denied = 0;
    QList<int> denied_devnums;
    DeviceListParse parse;

    DeviceList device_list() const;
    PortListing port_listing() const;
    // How many of the product's bootloaders are attached: the devices listed (by port, or by
    // their lines where a device shows too few) and those the tool could not open. The one
    // count behind "exactly one device" in both programs.
    int device_count() const;
};
DeviceListing find_devices();

QList<ListedDevice> parse_listed_devices(const QString &output);
// Bootloaders named in the tool's error output as found but not openable for lack of access.
int count_access_denied(const QString &errors);
// Their bus addresses, one per bootloader, in order; -1 where the tool names none (0.9, 0.10).
QList<int> access_denied_devnums(const QString &errors);
PortListing list_device_ports();
// Lists once more: whether the device judged is still the one attached. Without a port path
// it must be the only device and carry the serial number; with one, the device at that port
// must be the product's bootloader and carry it.
bool still_attached(const DeviceSelection &device);
