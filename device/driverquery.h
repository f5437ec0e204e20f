#pragma once
// What holds the device's bootloader (USB 0483:df11) on this PC. Windows binds no driver to it by
// itself, so the device installer (SetupAPI) is asked for the device's hardware id and the
// service bound to it; Linux binds its own and is not asked. One source file per platform.

#include <QString>

enum class DriverHolder {
    // Not asked: this platform needs no driver step.
    not_asked,
    // Windows lists no device with the bootloader's hardware id (the device is not plugged in,
    // or not in its bootloader).
    not_listed,
    // Listed, with no driver bound.
    none,
    winusb,
    // ST's older DfuSe driver.
    sttub30,
    libusbk,
    other,
};

struct DriverBinding {
    DriverHolder holder = DriverHolder::not_asked;
    // The bound service as Windows names it; empty without one.
    QString service;
};

namespace driver_query {

DriverBinding bootloader_binding();
// Windows' pnputil.exe in the system directory; empty where there is none.
QString pnputil_program();

} // namespace driver_query
