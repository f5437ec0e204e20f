#pragma once
// A pseudo-terminal for a program's standard output, as an operator's terminal is to it (isatty
// holds, the window has a size): the program opens the device's path, the test reads what it
// wrote from the other side.

#include <QByteArray>
#include <QString>

class PseudoTerminal {
public:
    PseudoTerminal(int columns, int rows);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isOpen() const { return m_slave >= 0; }
    // The path a child process opens as its standard output.
    QString devicePath() const { return m_path; }
    // Takes what is waiting, without blocking; returns everything read so far. Read while the
    // program runs: a full terminal blocks its writes.
    QByteArray read();
    QByteArray bytes() const { return m_bytes; }
    // Types on the terminal, as its user would.
    bool type(const QByteArray &keys);
    // Whether the terminal is in its usual mode: lines, echoed.
    bool inLineMode() const;

private:
    int m_master = -1;
    // Held open, so that what the program wrote stays readable after it ended.
    int m_slave = -1;
    QString m_path;
    QByteArray m_bytes;
};
