#pragma once
// Names the USB port of the unit a thread serves, for the log lines written on that thread
// while it lives (velkora-flash -v prefixes each with it): one line of several units served at
// once can be told from another.

#include <QString>

class LogPort {
public:
    explicit LogPort(const QString &port_path);
    ~LogPort();
    LogPort(const LogPort &) = delete;
    LogPort &operator=(const LogPort &) = delete;

    // The port the calling thread serves, or empty.
    static QString current();

private:
    QString m_previous;
};
