/*
 * Replays output bytes on a growing list of lines with a cursor. feed() splits plain characters
 * from escape sequences, put() writes at the cursor, and sequence() moves it or erases, saving
 * what is lost in m_erased. The parser's state outlives a call, so a sequence may be split between
 * two feeds. m_row is kept a valid index of m_lines throughout.
 */
#include "support/terminalscreen.h"

#include <QRegularExpression>

void TerminalScreen::feed(const QByteArray &bytes)
{
    for (const char c : bytes) {
        switch (m_escape) {
        case Escape::none:
            if (c == '\x1b')
                m_escape = Escape::escape;
            else
                put(c);
            break;
        case Escape::escape:
            m_escape = c == '[' ? Escape::bracket : Escape::none;
            m_digits.clear();
            break;
        case Escape::bracket:
            if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
                m_digits += c;
            } else {
                m_escape = Escape::none;
                // Without digits the count is 1, so ESC [ A goes up one row and ESC [ 3 A goes up
                // three.
                sequence(c, m_digits.isEmpty() ? 1 : m_digits.toInt());
            }
            break;
        }
    }
}

QStringList TerminalScreen::lines() const
{
    QStringList result;
    // Lines are decoded only here, as a whole, so a multi-byte character fed in two parts still
    // comes out right.
    for (const QByteArray &line : m_lines)
        result << QString::fromUtf8(line);
    // The line the cursor waits on, if nothing was written there.
    if (!result.isEmpty() && result.constLast().isEmpty())
        result.removeLast();
    return result;
}

int TerminalScreen::find(const QString &pattern, int from) const
{
    const QRegularExpression expression(pattern);
    const QStringList shown = lines();
    for (int i = qMax(from, 0); i < shown.size(); ++i) {
        if (expression.match(shown.at(i)).hasMatch())
            return i;
    }
    return -1;
}

void TerminalScreen::put(char c)
{
    if (c == '\r') {
        m_column = 0;
    } else if (c == '\n') {
        // The column stays as it is: "ab", a line feed and "c" give a second line of two spaces
        // and "c".
        ++m_row;
        if (m_row == m_lines.size())
            m_lines << QByteArray();
    } else {
        QByteArray &line = m_lines[m_row];
        if (line.size() < m_column)
            line += QByteArray(m_column - line.size(), ' ');
        if (line.size() == m_column)
            line += c;
        else
            line[m_column] = c;
        ++m_column;
    }
}

void TerminalScreen::sequence(char final, int count)
{
    if (final == 'A')
        m_row = qMax(0, m_row - count);
    else if (final == 'J')
        erase_from(m_row, m_column);
    else if (final == 'K') {
        // The line is saved whole, before the part from the cursor on is cut off.
        m_erased << QString::fromUtf8(m_lines.at(m_row));
        m_lines[m_row].truncate(m_column);
    }
}

void TerminalScreen::erase_from(int row, int column)
{
    for (int i = row; i < m_lines.size(); ++i)
        m_erased << QString::fromUtf8(m_lines.at(i));
    m_lines[row].truncate(column);
    // The cursor's row becomes the last one, so the next line feed adds a fresh line.
    m_lines = m_lines.mid(0, row + 1);
}
