// The Windows programs run the dfu-util.exe that was installed with them, found beside the
// running program's own file (not the working directory, which the user chooses).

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

} // namespace

QString installed_tool_directory()
{
    const QString program = own_program_path();
    if (program.isEmpty())
        return QString();
    const QString directory = QFileInfo(program).absolutePath();
    return QFileInfo(directory + QStringLiteral("/dfu-util.exe")).isFile() ? directory : QString();
}
