#pragma once
// What a user is told about a device in its bootloader that cannot be opened, which differs by
// platform: a udev rule on Linux, a WinUSB driver on Windows. One source file per platform.

#include <QString>

// The step that gives access ("see the udev rule").
QString access_denied_step();
// The reason and the step, to follow "the device cannot be opened".
QString access_denied_advice();
