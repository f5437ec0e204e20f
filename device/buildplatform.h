#pragma once
// The platform the program was built for, which decides the tool's file name and a few
// layout factors.

#include <QString>

enum BuildPlatform {
    Linux = 0,
    macOS = 1,
    windows = 2,
    unknown = 3,
};

constexpr BuildPlatform build_platform()
{
#if defined(Q_OS_LINUX)
    return Linux;
#elif defined(Q_OS_MACOS)
    return macOS;
#elif defined(Q_OS_WIN)
    return windows;
#else
    return unknown;
#endif
}

QString platform_text(BuildPlatform platform);
