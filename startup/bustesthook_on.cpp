/*
 * Points usb_bus_watch at the root from VELKORA_TEST_USB_BUS, unless that is empty.
 */
#include "startup/testhooks.h"

#include "device/usbbuswatch.h"

#include <QString>

void install_bus_test_hook()
{
    const QString root = qEnvironmentVariable("VELKORA_TEST_USB_BUS");
    if (!root.isEmpty())
        usb_bus_watch::set_root(root);
}
