// A minimal Qt widgets program: one window with one line of text. Given a command line, it first
// runs that command as a child and waits for it, as the tool runs its execution test before
// building its window. Once the event loop runs it writes "first state" on standard error, the
// moment that matches the tool's first state.

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList command = app.arguments().mid(1);
    if (!command.isEmpty()) {
        QProcess child;
        child.start(command.first(), command.mid(1));
        child.waitForFinished(-1);
    }
    QLabel label(QStringLiteral("No device connected"));
    label.show();
    QTimer::singleShot(0, &label, [] { std::fputs("first state\n", stderr); });
    return app.exec();
}
