#pragma once
// Routing of the diagnostics into the log window.

#include <QPointer>
#include <QString>
#include <QtGlobal>

class LogWindow;

// The log window the handler forwards to; set by start-up, null before.
extern QPointer<LogWindow> log_window;

// Forwards every message to log_window, from whatever thread logs; drops it when there is none.
void message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Restores the toolkit's default output for the rest of the run.
void reset_message_handler();
