#pragma once
// Recorders of the log lines the program writes, and a scoped message handler.

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message of every thread while it exists; lines read "<level>: <text>"
// with the levels "debug", "info", "warning", "critical".
class LogRecorder {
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

// Installs a message handler for one scope and puts the previous one (the test framework's)
// back afterwards.
class ScopedMessageHandler {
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
