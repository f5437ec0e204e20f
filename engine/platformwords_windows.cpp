// Windows stops a console program with Ctrl+C, Ctrl+Break or by closing its console, and gives
// access to the bootloader through its WinUSB driver.

#include "engine/platformwords.h"

namespace platform_words {

const char *stop_request()
{
    return "Ctrl+C, Ctrl+Break or closing the console";
}

const char *access_denied_meaning()
{
    return "access denied: the device cannot be opened (Windows has no WinUSB "
           "driver for it: see the USB driver step in the Start menu)";
}

const char *interrupted_meaning()
{
    return "interrupted by Ctrl+C, Ctrl+Break or closing the console before the unit's "
           "outcome was known (a write in progress was finished first)";
}

QString port_lookup_place(const QString &)
{
    return QString();
}

} // namespace platform_words
