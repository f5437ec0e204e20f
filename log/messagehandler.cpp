#include "log/messagehandler.h"

#include "device/foreigntext.h"

#include "log/heldlines.h"
#include "log/logfile.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"

#include <QDebug>

QPointer<LogWindow> log_window;

namespace {

// The toolkit's own output, as it is with no handler installed.
QtMessageHandler default_output()
{
    static const QtMessageHandler handler = [] {
        const QtMessageHandler current = qInstallMessageHandler(nullptr);
        // With none installed, the toolkit answers with its default handler.
        const QtMessageHandler fallback = qInstallMessageHandler(current);
        return fallback;
    }();
    return handler;
}

void collecting_handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (HeldLines::keep(type, context, text))
        return;
    const QString msg = escaped_lines(text);
    default_output()(type, context, msg);
    LogFile::write(type, msg);
    if (LogWindow *window = log_window.data())
        window->outputMessage(type, context, msg);
}

void file_and_default_handler(QtMsgType type, const QMessageLogContext &context,
                              const QString &text)
{
    if (HeldLines::keep(type, context, text))
        return;
    const QString msg = escaped_lines(text);
    default_output()(type, context, msg);
    LogFile::write(type, msg);
}

} // namespace

// Every message is shown with the control characters of what others wrote in it (the device
// tool's output, a process's name) escaped: none reaches a terminal, the window or the file raw.
void message_handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (HeldLines::keep(type, context, text))
        return;
    const QString msg = escaped_lines(text);
    LogFile::write(type, msg);
    if (LogWindow *window = log_window.data())
        window->outputMessage(type, context, msg);
}

void install_message_handler(bool log_window_output)
{
    // Captured before the new handler goes in: the first call briefly uninstalls the current
    // handler, and other threads' messages in that moment would slip past it.
    default_output();
    if (log_window)
        log_window->dialog->writesErrorStream = log_window_output;
    qInstallMessageHandler(log_window_output ? message_handler : collecting_handler);
}

void reset_message_handler(bool announce)
{
    default_output();
    qInstallMessageHandler(file_and_default_handler);
    if (announce)
        qInfo("Msg-handler reset");
}
