// The ST ROM bootloader has no Microsoft OS descriptors, so Windows binds no driver to 0483:df11
// by itself, and libusb reports the open as not supported or denied. What holds the device is
// asked of Windows, and the step said for it.
#include "device/accessadvice.h"

#include "device/driverquery.h"
#include "device/driverstep.h"

#include <QCoreApplication>

namespace {

// With the signed driver package installed beside the programs, pnputil installs it.
QString step_for(const DriverBinding &binding)
{
    const driver_step::Package package
        = driver_step::package_beside(QCoreApplication::applicationDirPath());
    const QString step = driver_step::next_step(binding);
    if (!package.has_catalog || !driver_step::needs_winusb(binding))
        return step;
    return QStringLiteral("As an administrator, run: pnputil %1; or by hand: ")
               .arg(driver_step::pnputil_arguments(QStringLiteral("\"%1\"").arg(package.inf))
                        .join(QLatin1Char(' ')))
        + step;
}

// Reasons go on after the step: it ends without a full stop.
QString without_full_stop(QString text)
{
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

QString access_denied_step()
{
    const DriverBinding binding = driver_query::bootloader_binding();
    return without_full_stop(driver_step::situation(binding) + QLatin1Char(' ')
                             + step_for(binding));
}

QString access_denied_advice()
{
    const DriverBinding binding = driver_query::bootloader_binding();
    if (!driver_step::needs_winusb(binding))
        return QStringLiteral("(its driver: WinUSB); ") + access_denied_step();
    const bool bound
        = binding.holder != DriverHolder::none && binding.holder != DriverHolder::not_listed;
    const QString driver = bound
        ? QStringLiteral("(its driver: %1, not WinUSB); ").arg(driver_step::holder_name(binding))
        : QStringLiteral("(Windows has no driver for it); ");
    return driver + without_full_stop(step_for(binding));
}
