#pragma once
// What velkora-flash needs of the terminal it writes to. One source file per platform.

#include <QSize>

namespace platform_console {

// Whether standard output is a terminal that takes the escape sequences which update a line in
// place (switched on first where the terminal needs that).
bool stdout_is_terminal();
// The terminal's columns and rows; 80 by 24 when it does not tell.
QSize terminal_size();

} // namespace platform_console
