#pragma once
// Shared helpers of the tests: a recorder of the log lines the program writes, and whole-file
// reading and writing.

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message of every thread while it exists; lines read "<level>: <text>"
// with the levels "debug", "info", "warning", "critical".
class LogRecorder
{
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    QStringList lines() const;
    // Lines of one level, text only.
    QStringList texts(QtMsgType type) const;
    bool contains(const QString &line) const { return lines().contains(line); }
    int count(const QString &line) const { return lines().count(line); }
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);
    QtMessageHandler m_previous;
};

// The file's bytes; empty when it cannot be read.
QByteArray read_file(const QString &path);
// Replaces the file's contents; true when all bytes were written.
bool write_file(const QString &path, const QByteArray &bytes);
