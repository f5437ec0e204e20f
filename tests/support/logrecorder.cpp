/*
 * Collects Qt's log messages from whichever thread emits them into one list at file scope, guarded
 * by a mutex, and passes each on to the handler installed before. The list is shared by all
 * recorders, so only one should exist at a time: constructing another empties it.
 */
#include "support/logrecorder.h"

#include "threads/handoverlocker.h"

namespace {
QMutex recorder_mutex;
QList<QPair<QtMsgType, QString>> recorded;
LogRecorder *active = nullptr;
QtMessageHandler previous_handler = nullptr;

QString level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtInfoMsg:
        return QStringLiteral("info");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    }
    return QString();
}
} // namespace

LogRecorder::LogRecorder()
{
    // Held across the installation: a message arriving early waits in handler() until
    // previous_handler is set, so it is still forwarded.
    HandoverLocker lock(&recorder_mutex);
    recorded.clear();
    active = this;
    m_previous = qInstallMessageHandler(&LogRecorder::handler);
    previous_handler = m_previous;
}

LogRecorder::~LogRecorder()
{
    // Uninstalled first; a call already under way then finds active null and is forwarded without
    // being recorded.
    qInstallMessageHandler(m_previous);
    HandoverLocker lock(&recorder_mutex);
    active = nullptr;
}

void LogRecorder::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        // Released before forwarding, so the previous handler runs without the lock.
        HandoverLocker lock(&recorder_mutex);
        if (active)
            recorded.append({ type, text });
    }
    // Keep the output visible in the test log.
    if (previous_handler)
        previous_handler(type, context, text);
}

QStringList LogRecorder::lines() const
{
    HandoverLocker lock(&recorder_mutex);
    QStringList out;
    for (const auto &entry : recorded)
        out << level_name(entry.first) + QStringLiteral(": ") + entry.second;
    return out;
}

QStringList LogRecorder::texts(QtMsgType type) const
{
    HandoverLocker lock(&recorder_mutex);
    QStringList out;
    // Matches the level exactly; more severe messages are not included.
    for (const auto &entry : recorded)
        if (entry.first == type)
            out << entry.second;
    return out;
}

void LogRecorder::clear()
{
    HandoverLocker lock(&recorder_mutex);
    recorded.clear();
}
