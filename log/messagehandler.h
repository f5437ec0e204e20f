#pragma once
// Routing of the diagnostics into the log window and the run's log file.

#include <QPointer>
#include <QString>
#include <QtGlobal>

class LogWindow;

// The log window the handler forwards to; set by start-up, null before.
extern QPointer<LogWindow> log_window;

// Forwards every message to log_window, from whatever thread logs; drops it when there is none.
// Every message also goes to the run's log file.
void message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Installs the handler. With the log window's output, messages reach the error stream in the
// log window's format (message_handler); without it they keep the toolkit's default output,
// and the log window still collects their text, so Ctrl+L always shows the run's log.
void install_message_handler(bool log_window_output);

// Restores the toolkit's default output for the rest of the run; the log file still gets
// every message. Says so in the log unless told not to (start-up's first use).
void reset_message_handler(bool announce = true);
