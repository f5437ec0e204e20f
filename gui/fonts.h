#pragma once
// The product typeface, compiled in as two OpenType files and made the application font.

#include <QString>

// Registers one font file; returns its first family name, or an empty string.
QString loadFont(const QString &path);
// Loads the regular and the bold face once per process; returns the regular family name.
QString applicationFontFamily();
// Makes the regular family at 11 points the application's default font.
void setDefaultFont();
