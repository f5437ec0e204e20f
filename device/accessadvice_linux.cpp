/*
 * Supplies the udev wording for Linux, the advice reusing the step.
 */
#include "device/accessadvice.h"

QString access_denied_step()
{
    return QStringLiteral("see the udev rule");
}

QString access_denied_advice()
{
    return QStringLiteral("(access denied); ") + access_denied_step();
}
