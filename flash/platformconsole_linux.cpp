/*
 * Asks standard output's descriptor both questions; a size under 2 columns or 3 rows counts as not
 * told.
 */
#include "flash/platformconsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform_console {

bool stdout_is_terminal()
{
    return ::isatty(STDOUT_FILENO);
}

QSize terminal_size()
{
    winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && size.ws_row > 2)
        return QSize(size.ws_col, size.ws_row);
    return QSize(80, 24);
}

} // namespace platform_console
