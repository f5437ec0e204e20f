#include "device/machinelock.h"

bool MachineLock::is_velkora_role(const QString &role)
{
    return role == QLatin1String("velkora-upgrade") || role == QLatin1String("velkora-flash");
}
