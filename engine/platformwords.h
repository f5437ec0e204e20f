#pragma once
// The few words of the programs' texts that name things of the operating system: how a run is
// stopped, and where access to the device is given. One source file per platform.

namespace platform_words {

// What stops a run from outside: "Ctrl+C or SIGTERM" on Linux.
const char *stop_request();
// The meanings of the exit statuses that name them.
const char *access_denied_meaning();
const char *interrupted_meaning();

} // namespace platform_words
