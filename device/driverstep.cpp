#include "device/driverstep.h"

#include <QDir>
#include <QFileInfo>

namespace driver_step {

namespace {

const char *const device_name = "STM32 BOOTLOADER";

QString replace_steps()
{
    return QStringLiteral("To change it: Device Manager, %1, Update driver, Browse my computer "
                          "for drivers, Let me pick from a list, WinUsb Device; then plug the "
                          "device in again.")
        .arg(QLatin1String(device_name));
}

} // namespace

Package package_beside(const QString &program_dir)
{
    const QString base = program_dir + QStringLiteral("/driver/velkora-dfu");
    Package package;
    package.inf = QDir::toNativeSeparators(base + QStringLiteral(".inf"));
    package.has_catalog = QFileInfo(base + QStringLiteral(".inf")).isFile()
        && QFileInfo(base + QStringLiteral(".cat")).isFile();
    return package;
}

DriverHolder holder_of(const QString &service)
{
    if (service.isEmpty())
        return DriverHolder::none;
    if (service.compare(QLatin1String("WinUSB"), Qt::CaseInsensitive) == 0)
        return DriverHolder::winusb;
    if (service.compare(QLatin1String("STTub30"), Qt::CaseInsensitive) == 0)
        return DriverHolder::sttub30;
    if (service.compare(QLatin1String("libusbK"), Qt::CaseInsensitive) == 0)
        return DriverHolder::libusbk;
    return DriverHolder::other;
}

QString holder_name(const DriverBinding &binding)
{
    switch (binding.holder) {
    case DriverHolder::winusb:
        return QStringLiteral("WinUSB");
    case DriverHolder::sttub30:
        return QStringLiteral("ST's DfuSe driver (STTub30)");
    case DriverHolder::libusbk:
        return QStringLiteral("libusbK");
    case DriverHolder::other:
        return QStringLiteral("the driver \"%1\"").arg(binding.service);
    default:
        return QStringLiteral("no driver");
    }
}

QString situation(const DriverBinding &binding)
{
    switch (binding.holder) {
    case DriverHolder::not_asked:
        return QString();
    case DriverHolder::winusb:
        return QStringLiteral("The device's bootloader has WinUSB, but Windows did not let the "
                              "tool open it: close other programs that use the device, then "
                              "unplug the cable and plug it in again.");
    case DriverHolder::sttub30:
    case DriverHolder::libusbk:
    case DriverHolder::other:
        return QStringLiteral("Windows gave the device's bootloader %1, which the tool cannot "
                              "use: it needs WinUSB.")
            .arg(holder_name(binding));
    case DriverHolder::not_listed:
    case DriverHolder::none:
        break;
    }
    return QStringLiteral("Windows has no driver for the device's bootloader (%1, %2): the tool "
                          "needs WinUSB for it.")
        .arg(QLatin1String(device_name), QLatin1String(hardware_id));
}

bool needs_winusb(const DriverBinding &binding)
{
    return binding.holder != DriverHolder::not_asked && binding.holder != DriverHolder::winusb;
}

QString next_step(const DriverBinding &binding)
{
    if (!needs_winusb(binding))
        return QString();
    if (binding.holder == DriverHolder::none || binding.holder == DriverHolder::not_listed)
        return manual_steps();
    return replace_steps();
}

QString manual_steps()
{
    return QStringLiteral("In Device Manager, open %1 (under Other devices or Universal Serial "
                          "Bus devices), Update driver, Browse my computer for drivers, Let me "
                          "pick from a list, Universal Serial Bus devices, WinUsb Device; or "
                          "choose %1 and WinUSB in the free driver tool Zadig. Then plug the "
                          "device in again.")
        .arg(QLatin1String(device_name));
}

QString numbered_steps()
{
    return QStringLiteral(
               "The tool needs Windows' own WinUSB driver for the device's bootloader. To install "
               "it, "
               "with nothing to download:\n\n"
               "1. Start the device's bootloader and connect the cable, as for an upgrade.\n"
               "2. Open Device Manager (right-click the Start button, Device Manager).\n"
               "3. Open \"%1\", under \"Other devices\" or \"Universal Serial Bus devices\".\n"
               "4. Click \"Update driver\", \"Browse my computer for drivers\", then \"Let me pick "
               "from a list of available drivers on my computer\".\n"
               "5. Choose \"Universal Serial Bus devices\", then \"WinUsb Device\", and click "
               "Next.\n"
               "6. Unplug the cable and plug it in again.\n\n"
               "The other way: in the free driver tool Zadig (zadig.akeo.ie), tick Options, List "
               "All "
               "Devices, choose \"%1\" (USB ID 0483 DF11) and WinUSB, and click Install Driver or "
               "Replace Driver.")
        .arg(QLatin1String(device_name));
}

QStringList pnputil_arguments(const QString &inf)
{
    return { QStringLiteral("/add-driver"), QDir::toNativeSeparators(inf),
             QStringLiteral("/install") };
}

QString pnputil_outcome(const ElevatedRun &run, const DriverBinding &after)
{
    if (!run.started)
        return QStringLiteral("The USB driver was not installed: Windows did not start the "
                              "installation (%1). Click \"Install the USB driver\" to try again.")
            .arg(run.error);
    if (run.exit_code < 0)
        return QStringLiteral("The USB driver installation has not ended (%1): look for a "
                              "window of Windows asking for something, then try again.")
            .arg(run.error);
    switch (run.exit_code) {
    case 0:
        return QStringLiteral("The USB driver is installed: the device is tried again.");
    case restart_needed:
        return QStringLiteral("The USB driver is installed, but Windows needs a restart before it "
                              "uses it: restart the PC, then start the tool again.");
    case no_matching_device:
        if (after.holder == DriverHolder::winusb)
            return QStringLiteral("WinUSB already holds the device's bootloader: the device is "
                                  "tried again.");
        if (after.holder == DriverHolder::none || after.holder == DriverHolder::not_listed)
            return QStringLiteral("Windows added the USB driver, but found no device for it: "
                                  "start the device's bootloader, connect the cable, then click "
                                  "\"Install the USB driver\" again.");
        return QStringLiteral("Windows kept %1 for the device's bootloader: it ranks above the "
                              "tool's driver. ")
                   .arg(holder_name(after))
            + replace_steps();
    default:
        return QStringLiteral("The USB driver was not installed: pnputil ended with code %1. "
                              "Click \"Install the USB driver\" to try again, or follow the USB "
                              "driver steps in the Start menu.")
            .arg(run.exit_code);
    }
}

bool worth_retrying(const ElevatedRun &run)
{
    return run.started && (run.exit_code == 0 || run.exit_code == no_matching_device);
}

bool worth_offering_again(const ElevatedRun &run, const DriverBinding &after)
{
    if (!run.started || run.exit_code < 0)
        return true;
    switch (run.exit_code) {
    case 0:
    case restart_needed:
        return false;
    case no_matching_device:
        return after.holder == DriverHolder::none || after.holder == DriverHolder::not_listed;
    default:
        return true;
    }
}

} // namespace driver_step
