#pragma once
// The command line, the build platform and the preparation of the device side.

#include <QString>
#include <QStringList>

class QCoreApplication;

enum BuildPlatform {
    Linux = 0,
    macOS = 1,
    windows = 2,
    unknown = 3,
};

extern bool use_log_window;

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
// Ends the process with status 1 on an undeclared option or a malformed command line.
void parse_options(QCoreApplication *app);
void parse_options(const QStringList &arguments);
void select_tool();
void prepare_payload();
