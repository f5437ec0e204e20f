#pragma once
// Test fixtures of the log tests: capture of the standard error stream and a scoped message
// handler.

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>
#include <QtGlobal>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Points file descriptor 2 at a temporary file until finish() or destruction, so what is
// written to the standard error stream can be compared byte for byte.
class StderrCapture
{
public:
    StderrCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Restores the stream and returns everything written to it meanwhile.
    QByteArray finish()
    {
        restore();
        QFile written(m_file.fileName());
        written.open(QIODevice::ReadOnly);
        return written.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

// Installs a message handler for one scope and puts the previous one (the test framework's)
// back afterwards.
class ScopedMessageHandler
{
public:
    explicit ScopedMessageHandler(QtMessageHandler handler)
        : m_previous(qInstallMessageHandler(handler))
    {
    }
    ~ScopedMessageHandler() { qInstallMessageHandler(m_previous); }
    ScopedMessageHandler(const ScopedMessageHandler &) = delete;
    ScopedMessageHandler &operator=(const ScopedMessageHandler &) = delete;

private:
    QtMessageHandler m_previous;
};
