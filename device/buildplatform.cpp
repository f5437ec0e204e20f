/*
 * Maps each platform enumerator to a fixed name.
 */
#include "device/buildplatform.h"

QString platform_text(BuildPlatform platform)
{
    switch (platform) {
    case Linux:
        return QStringLiteral("Linux");
    case macOS:
        return QStringLiteral("macOS");
    case windows:
        return QStringLiteral("windows");
    case unknown:
        return QStringLiteral("unknown");
    }
    // A value outside the four enumerators gets a null string.
    return QString();
}
