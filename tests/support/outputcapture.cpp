/*
 * Redirects a standard stream to a temporary file by swapping its file descriptor, and puts the
 * saved descriptor back once.
 */
#include "support/outputcapture.h"

#include "support/files.h"

#include <unistd.h>

OutputCapture::OutputCapture(Stream stream)
    : m_stream(stream == StandardError ? stderr : stdout),
      m_fd(stream == StandardError ? STDERR_FILENO : STDOUT_FILENO)
{
    m_file.open();
    // What the C stream still buffers belongs before the capture.
    std::fflush(m_stream);
    m_saved = ::dup(m_fd);
    ::dup2(m_file.handle(), m_fd);
}

OutputCapture::~OutputCapture()
{
    restore();
}

QByteArray OutputCapture::finish()
{
    restore();
    return read_file(m_file.fileName());
}

void OutputCapture::restore()
{
    if (m_saved < 0)
        return;
    // Text still in the C buffer must reach the temporary file before the descriptor points
    // elsewhere.
    std::fflush(m_stream);
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
    // Makes the destructor's restore() do nothing after finish().
    m_saved = -1;
}
