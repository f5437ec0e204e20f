/*
 * Passes an environment variable's value on as the machine lock's name; unset or empty leaves it
 * alone.
 */
#include "startup/testhooks.h"

#include "device/machinelock.h"

#include <QString>

void install_lock_test_hook()
{
    const QString lock = qEnvironmentVariable("VELKORA_TEST_MACHINE_LOCK");
    if (!lock.isEmpty())
        MachineLock::set_name(lock);
}
