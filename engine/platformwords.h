#pragma once
// The few words of the programs' texts that name things of the operating system: how a run is
// stopped, and where access to the device is given. One source file per platform.

#include <QString>

namespace platform_words {

// What stops a run from outside: "Ctrl+C or SIGTERM" on Linux.
const char *stop_request();
// The meanings of the exit statuses that name them.
const char *access_denied_meaning();
const char *interrupted_meaning();

// Where a bus address's USB port is looked up, to follow "no single bootloader at bus address
// N": " in " and the directory on Linux (sysfs); nothing on Windows, which has no such place.
QString port_lookup_place(const QString &root);

} // namespace platform_words
