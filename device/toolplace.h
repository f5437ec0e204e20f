#pragma once
// Where the programs find the device tool. On Linux it is the payload's copy, extracted into the
// work area. On Windows it is the dfu-util.exe installed beside the programs (signed, in Program
// Files or beside the zip's programs), run in place: AppLocker's default rules and Smart App
// Control stop a program written to the temporary directory and started from there.

#include <QString>

// The directory holding the installed dfu-util.exe; empty when the tool is to be extracted
// into the work area (always on Linux; on Windows when no dfu-util.exe lies beside the
// program, as when one program was copied out of the zip alone).
QString installed_tool_directory();
// The simulator's directory installed with the programs (on Windows, "simulator" beside them,
// when it holds the script); empty where the program carries the simulator's place itself.
QString installed_simulator_directory();
// Whether the simulator's script is installed with the programs, so that one missing means
// simulator mode cannot run (Windows). On Linux its place is fixed when the program is built
// (the package's, or the build tree's), and a missing script fails as a missing tool does.
bool simulator_installed_with_programs();
