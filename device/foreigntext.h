#pragma once
// Text that others wrote (a process's name, a device's serial number, the device tool's
// messages) made safe to show: control and format characters are written as escapes, so that
// none can move a terminal's cursor, change its colours or forge a line of ours.

#include <QString>

// Every control or format character as \xNN (\uNNNN above 0xFF).
QString escaped_text(const QString &text);
// The same, but line feeds and tabs stay: for a message of several lines.
QString escaped_lines(const QString &text);
// Whether the text holds any character escaped_text would escape.
bool holds_control_characters(const QString &text);
