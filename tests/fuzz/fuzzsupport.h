#pragma once
// Shared set-up of the fuzz targets: the parsers log what they reject, which would drown
// libFuzzer's own output, so messages are dropped.

#include <QtGlobal>

inline void silence_messages()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

#include <QByteArray>
#include <QString>
#include <QStringList>

// A command line from the input: arguments separated by zero bytes, as in
// /proc/PID/cmdline, each read as UTF-8, after the program name.
inline QStringList command_line(const QString &program, const char *data, size_t size)
{
    QStringList arguments { program };
    if (size == 0)
        return arguments;
    for (const QByteArray &argument : QByteArray(data, int(size)).split('\0'))
        arguments << QString::fromUtf8(argument);
    return arguments;
}
