#pragma once
// The driver step on Windows in plain words: what holds the device's bootloader and what to do
// next, the way to install WinUSB by hand, and what pnputil's answer means. The window and
// velkora-flash tell the same sentences.

#include "device/driverquery.h"
#include "device/elevatedrun.h"

#include <QString>
#include <QStringList>

namespace driver_step {

// The bootloader's hardware id, as Windows names the device (USB 0483:df11).
constexpr const char *hardware_id = "USB\\VID_0483&PID_DF11";

// pnputil's answers beside 0: no device took the driver (none present, or a higher-ranked
// driver is bound), and a restart is needed.
constexpr int no_matching_device = 259;
constexpr int restart_needed = 3010;

// The project's driver package beside the programs: the INF always, the signed catalog only in
// a build given one; without the catalog Windows refuses the package.
struct Package {
    QString inf;
    bool has_catalog = false;
};
Package package_beside(const QString &program_dir);

DriverHolder holder_of(const QString &service);
// The driver by its name in Device Manager.
QString holder_name(const DriverBinding &binding);

// What holds the device, and what it needs; empty where nothing was asked.
QString situation(const DriverBinding &binding);
// Whether WinUSB must be installed or put in place of another driver.
bool needs_winusb(const DriverBinding &binding);
// The way by hand to WinUSB from what holds the device; empty when it has WinUSB.
QString next_step(const DriverBinding &binding);
// The way by hand, which needs no download, and the free driver tool as the other: on one
// line, and as numbered steps.
QString manual_steps();
QString numbered_steps();
QStringList pnputil_arguments(const QString &inf);
// What pnputil's run came to, with what holds the device after it.
QString pnputil_outcome(const ElevatedRun &run, const DriverBinding &after);
// Whether the device is worth trying again after the run.
bool worth_retrying(const ElevatedRun &run);
// Whether another run of pnputil may help: not after an install, nor where another driver
// ranks higher.
bool worth_offering_again(const ElevatedRun &run, const DriverBinding &after);

} // namespace driver_step
