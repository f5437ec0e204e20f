/*
 * Supplies the Linux wording for stopping a run, opening the device and finding its port.
 */
#include "engine/platformwords.h"

namespace platform_words {

const char *stop_request()
{
    return "Ctrl+C or SIGTERM";
}

const char *access_denied_meaning()
{
    return "access denied: the device cannot be opened (see the udev rule)";
}

const char *interrupted_meaning()
{
    return "interrupted by Ctrl+C or SIGTERM before the unit's outcome was known (a write in "
           "progress was finished first)";
}

QString port_lookup_place(const QString &root)
{
    // The leading space lets it follow a sentence directly: "/x" gives " in /x".
    return QStringLiteral(" in ") + root;
}

} // namespace platform_words
