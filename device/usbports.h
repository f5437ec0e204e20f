#pragma once
// The USB port of a bootloader that dfu-util could not open: it names such a device only by its
// address on the bus, and Linux's sysfs tells which port holds that address. Elsewhere (no
// sysfs) the port stays unknown.

#include <QString>
#include <QStringList>

namespace usb_ports {

// The ports ("1-2.1", as dfu-util prints path=) under root whose device is the product's
// bootloader (0483:df11) at this bus address.
QStringList bootloaders_at(const QString &root, int devnum);
// The one port of the bootloader at this address; empty when none or several match (a second
// bus may use the same address).
QString port_of(int devnum);

// Where sysfs lists USB devices; builds with tests let a test name a tree of its own.
QString root();
void set_root(const QString &root);

} // namespace usb_ports
