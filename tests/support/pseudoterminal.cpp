/*
 * Opens both sides of a pseudo-terminal, a program's side by path and the test's side for reading
 * and typing. The constructor stops at the first step that fails, leaving m_slave at -1 and so
 * isOpen() false. read() adds to m_bytes, so each result contains the earlier ones.
 */
#include "support/pseudoterminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

PseudoTerminal::PseudoTerminal(int columns, int rows)
{
    // O_NOCTTY keeps the device from becoming the test process's controlling terminal.
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0)
        return;
    const char *name = nullptr;
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || !(name = ptsname(m_master)))
        return;
    m_path = QString::fromLocal8Bit(name);
    winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(m_master, TIOCSWINSZ, &size);
    // Without O_NONBLOCK the loop in read() would hang once nothing is waiting, instead of ending
    // on an error.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slave = ::open(name, O_RDWR | O_NOCTTY);
}

PseudoTerminal::~PseudoTerminal()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

QByteArray PseudoTerminal::read()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        if (got > 0)
            m_bytes.append(buffer, int(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return m_bytes;
}

bool PseudoTerminal::type(const QByteArray &keys)
{
    // A partial write counts as failure, though the keys already written stay typed.
    return ::write(m_master, keys.constData(), size_t(keys.size())) == keys.size();
}

bool PseudoTerminal::inLineMode() const
{
    termios settings {};
    return ::tcgetattr(m_slave, &settings) == 0 && (settings.c_lflag & ICANON)
        && (settings.c_lflag & ECHO);
}
