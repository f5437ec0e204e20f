#pragma once
// What a terminal shows of a program's output: its lines after the carriage returns, line
// feeds, cursor-up and erase sequences (ESC [ n A, ESC [ J, ESC [ K) that a live view uses,
// with the history that scrolled up kept as lines above. Other sequences are dropped.

#include <QByteArray>
#include <QList>
#include <QStringList>

class TerminalScreen {
public:
    void feed(const QByteArray &bytes);
    // The lines as they stand now, the history included.
    QStringList lines() const;
    // The index of the first line at or after from with a match of the pattern, or -1.
    int find(const QString &pattern, int from = 0) const;
    // Every line as it stood whenever it was erased, in order: the looks a live view had.
    QStringList erased() const { return m_erased; }

private:
    void put(char c);
    void sequence(char final, int count);
    void erase_from(int row, int column);

    QList<QByteArray> m_lines { QByteArray() };
    int m_row = 0;
    int m_column = 0;
    QStringList m_erased;
    // An escape sequence being read: after ESC, after ESC [, its digits.
    enum class Escape { none, escape, bracket } m_escape = Escape::none;
    QByteArray m_digits;
};
