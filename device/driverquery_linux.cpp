// Linux binds its own driver to the bootloader: there is no driver step to ask about.
#include "device/driverquery.h"

namespace driver_query {

DriverBinding bootloader_binding()
{
    return {};
}

QString pnputil_program()
{
    return QString();
}

} // namespace driver_query
