// A Windows console updates a line in place only with virtual terminal processing on, which
// Windows 10 and later offer; a console without it counts as no terminal.

#include "flash/platformconsole.h"

#include <windows.h>

namespace platform_console {

bool stdout_is_terminal()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        || SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

QSize terminal_size()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (columns > 1 && rows > 2)
            return QSize(columns, rows);
    }
    return QSize(80, 24);
}

} // namespace platform_console
