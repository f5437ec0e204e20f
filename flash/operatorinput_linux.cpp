#include "flash/operatorinput.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

OperatorInput::OperatorInput(QObject *parent) : QObject(parent) { }

OperatorInput::~OperatorInput()
{
    restore();
}

bool OperatorInput::start(Mode mode)
{
    m_mode = mode;
    const int fd = STDIN_FILENO;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // A station started in the background of a shell would be stopped by reading its
    // controlling terminal; another terminal has no foreground to be in.
    const pid_t foreground = ::isatty(fd) ? ::tcgetpgrp(fd) : -1;
    if (foreground >= 0 && foreground != ::getpgrp())
        return false;
    if (mode == Mode::keys) {
        termios settings {};
        if (!::isatty(fd) || ::tcgetattr(fd, &settings) != 0)
            return false;
        m_saved = QByteArray(reinterpret_cast<const char *>(&settings), sizeof settings);
        // Ctrl+C still stops the station: signals stay on.
        settings.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOCTL);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
            m_saved.clear();
            return false;
        }
    }
    // A read that would wait returns at once instead. The flag belongs to the open file, which
    // the shell shares: it is put back at the end.
    m_flags = flags;
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &OperatorInput::readable);
    return true;
}

void OperatorInput::readable()
{
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            // The end of input (or an error): nothing more will come; what is left unended is
            // no command.
            qInfo() << "Standard input ended; no further commands";
            m_notifier->setEnabled(false);
            m_pending.clear();
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (m_mode == Mode::keys) {
                emit received(QString(QLatin1Char(c)));
                continue;
            }
            if (c == '\n') {
                if (!m_dropping)
                    emit received(QString::fromUtf8(m_pending).trimmed());
                else
                    qWarning() << "A command line longer than" << max_line << "bytes was dropped";
                m_pending.clear();
                m_dropping = false;
            } else if (!m_dropping) {
                m_pending += c;
                if (m_pending.size() > max_line) {
                    m_pending.clear();
                    m_dropping = true;
                }
            }
        }
    }
}

void OperatorInput::restore()
{
    if (m_flags >= 0)
        ::fcntl(STDIN_FILENO, F_SETFL, m_flags);
    m_flags = -1;
    if (m_saved.size() != int(sizeof(termios)))
        return;
    termios settings {};
    memcpy(&settings, m_saved.constData(), sizeof settings);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    m_saved.clear();
}
