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
    return QStringLiteral("as an administrator, run: pnputil %1; or by hand: ")
               .arg(driver_step::pnputil_arguments(QStringLiteral("\"%1\"").arg(package.inf))
                        .join(QLatin1Char(' ')))
        + step;
}

} // namespace

QString access_denied_step()
{
    const DriverBinding binding = driver_query::bootloader_binding();
    return driver_step::situation(binding) + QLatin1Char(' ') + step_for(binding);
}

QString access_denied_advice()
{
    const DriverBinding binding = driver_query::bootloader_binding();
    return QStringLiteral("(Windows gave the device %1); ").arg(driver_step::holder_name(binding))
        + access_denied_step();
}
