// The Windows programs run the dfu-util.exe (and the simulator) installed with them, found beside
// the running program's own file (not the working directory, which the user chooses).

#include "device/toolplace.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <vector>

namespace {

QString own_program_path()
{
    // Long-path aware programs may live deeper than MAX_PATH.
    std::vector<wchar_t> buffer(512);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return QString();
        if (length < buffer.size())
            return QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), int(length)));
        if (buffer.size() >= 32768)
            return QString();
        buffer.resize(buffer.size() * 2);
    }
}

// The program's directory when it holds the file at relative_path; empty otherwise.
QString own_directory_holding(const QString &relative_path)
{
    const QString program = own_program_path();
    if (program.isEmpty())
        return QString();
    const QString directory = QFileInfo(program).absolutePath();
    return QFileInfo(directory + QLatin1Char('/') + relative_path).isFile() ? directory : QString();
}

} // namespace

QString installed_tool_directory()
{
    return own_directory_holding(QStringLiteral("dfu-util.exe"));
}

QString installed_simulator_directory()
{
    const QString directory
        = own_directory_holding(QStringLiteral("simulator/dfu-util_simulator.sh"));
    return directory.isEmpty() ? QString() : directory + QStringLiteral("/simulator");
}

bool simulator_installed_with_programs()
{
    return true;
}
