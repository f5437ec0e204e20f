#pragma once
// Capture of what the process itself writes to its standard error or standard output stream.

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>

// Points one of the process's standard streams (its file descriptor and the C stream) at a
// temporary file until finish() or destruction, so what is written can be compared byte for
// byte. Whatever the test framework prints meanwhile is captured as well.
class OutputCapture {
public:
    enum Stream { StandardError, StandardOutput };

    explicit OutputCapture(Stream stream = StandardError);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Restores the stream and returns everything written to it meanwhile.
    QByteArray finish();

private:
    void restore();

    QTemporaryFile m_file;
    FILE *m_stream;
    int m_fd;
    int m_saved = -1;
};
