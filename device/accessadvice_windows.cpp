// The ST ROM bootloader has no Microsoft OS descriptors, so Windows binds no driver to 0483:df11
// by itself, and libusb reports the open as not supported or denied.
#include "device/accessadvice.h"

QString access_denied_step()
{
    return QStringLiteral("install a WinUSB driver for it with Zadig: choose STM32 BOOTLOADER "
                          "(0483 DF11) and WinUSB, then plug the device in again (see the "
                          "driver step in the README)");
}

QString access_denied_advice()
{
    return QStringLiteral("(the device is there but Windows has no WinUSB driver for it); ")
        + access_denied_step();
}
