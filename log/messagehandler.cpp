#include "log/messagehandler.h"

#include "log/logwindow.h"

#include <QDebug>

QPointer<LogWindow> log_window;

void message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (LogWindow *window = log_window.data())
        window->outputMessage(type, context, msg);
}

void reset_message_handler()
{
    qInstallMessageHandler(nullptr);
    qInfo("Msg-handler reset");
}
