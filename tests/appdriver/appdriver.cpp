// The assembled program, started as window/main.cpp starts it, with a scripted user. What the user
// would see (status line, install button, progress bar), the machine's states and the worker's
// reports are written to standard output as transcript lines
//     e2e <ms since start> <kind> <value>
// while the program's own diagnostics go to standard error as usual.
//
// Environment (the command line belongs to the program's parser):
//   VELKORA_APPDRIVER_ARGS     the program's options, separated by blanks ("-s -l")
//   VELKORA_APPDRIVER_SCRIPT   steps separated by ';', run in order:
//       enabled, disabled      wait until the install button is so
//       shown, hidden          wait until the progress bar is so
//       status=TEXT            wait until the status line's plain text contains TEXT
//       format=TEXT            wait until the progress bar's format is TEXT
//       go                     wait for a line on standard input (the test's cue)
//       wait=MS                let MS milliseconds pass
//       click                  click the install button
//       key=q, key=escape      press the key in the main window
//       key=ctrl+l             press Ctrl+L in the main window (shows the log window)
//       grab=FILE              save a picture of the main window as FILE (PNG)
//       run=PROGRAM ARGS       run a program (arguments separated by blanks) and wait for it
//       showlog                click the "Show log" button
//       grablog=FILE           wait until the log window is shown, then save its picture
//       close                  close the main window (a close that the program postpones
//                              lets the script go on)
//   VELKORA_APPDRIVER_RESOURCES  a binary resource file whose files shadow the compiled-in ones
//                              of the same path (a broken build's payload or settings)
//   VELKORA_APPDRIVER_RESTART_MS  how long the worker waits for a written device to come back
//                              (default as the program: 30000)
//   VELKORA_APPDRIVER_STEP_MS  longest wait of one step (default 180000); then the driver
//                              writes "timeout" and closes the window, so the run still ends
//                              through teardown

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/dfutool.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"
#include "startup/terminationsignals.h"
#include "support/signalrecorder.h"
#include "window/application.h"
#include "window/resources.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QResource>
#include <QSocketNotifier>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

QElapsedTimer since_start;

void transcript(const char *kind, QString value = QString())
{
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QByteArray line = "e2e " + QByteArray::number(since_start.elapsed()) + ' ' + kind;
    if (!value.isEmpty())
        line += ' ' + value.toUtf8();
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // The test reads the transcript while the program runs.
    std::fflush(stdout);
}

QString plain_text(const QString &text)
{
    return QTextDocumentFragment::fromHtml(text).toPlainText().simplified();
}

class Driver : public QObject {
public:
    Driver(const QStringList &steps, int step_limit_ms);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void record();
    void runSteps();
    // Runs or tests one step; true when it is done.
    bool perform(const QString &step);
    void readInput();

    SignalRecorder m_machineSignals;
    SignalRecorder m_workerSignals;
    QStringList m_steps;
    int m_index = 0;
    int m_stepLimitMs;
    QElapsedTimer m_stepTime;
    QTimer m_poll;
    QSocketNotifier *m_input = nullptr;
    int m_inputLines = 0;
    bool m_closed = false;

    QString m_status;
    QString m_format;
    int m_enabled = -1;
    int m_shown = -1;
    int m_value = -1;
};

Driver::Driver(const QStringList &steps, int step_limit_ms)
    : m_machineSignals(machine), m_workerSignals(worker, Qt::AutoConnection), m_steps(steps),
      m_stepLimitMs(step_limit_ms)
{
    main_window->installButton->installEventFilter(this);
    main_window->progressBar->installEventFilter(this);

    // Connected after the wiring, so these run after its reactions and see their results: the
    // machine's signals directly, the worker's queued to this thread as the wiring's are.
    m_machineSignals.on_entry([this](const SignalRecorder::Entry &) { record(); });
    for (QState *state : { machine->B1, machine->B2, machine->B3, machine->B4, machine->B6,
                           machine->B7, machine->B8, machine->B9, machine->B5 }) {
        const QString name = state->objectName().left(2);
        connect(state, &QState::entered, this, [this, name] {
            record();
            transcript("state", name);
        });
    }
    // What the worker's earlier reports changed in the window is written before the report.
    m_workerSignals.on_entry([this](const SignalRecorder::Entry &entry) {
        record();
        QStringList words { entry.name };
        for (const QVariant &argument : entry.arguments)
            words << argument.toString().simplified();
        transcript("worker", words.join(QLatin1Char(' ')));
    });

    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, [this] { readInput(); });

    record();
    m_stepTime.start();
    connect(&m_poll, &QTimer::timeout, this, [this] {
        record();
        runSteps();
    });
    m_poll.start(10);
}

bool Driver::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::EnabledChange:
    case QEvent::Show:
    case QEvent::Hide:
        record();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void Driver::record()
{
    if (!main_window)
        return;
    const QString status = plain_text(main_window->statusLabel->text());
    if (status != m_status) {
        m_status = status;
        transcript("status", status);
    }
    const int enabled = main_window->installButton->isEnabled() ? 1 : 0;
    if (enabled != m_enabled) {
        m_enabled = enabled;
        transcript("button", enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    }
    // Only the bar's own state counts; closing the window hides it as well.
    const int shown = main_window->progressBar->isHidden() ? 0 : 1;
    const QString format = main_window->progressBar->format();
    if (format != m_format) {
        m_format = format;
        transcript("format", format);
    }
    if (shown != m_shown) {
        m_shown = shown;
        transcript("bar", shown ? QStringLiteral("shown") : QStringLiteral("hidden"));
    }
    const int value = main_window->progressBar->value();
    if (value != m_value) {
        m_value = value;
        transcript("value", QString::number(value));
    }
}

void Driver::readInput()
{
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
        m_input->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < got; ++i)
        m_inputLines += buffer[i] == '\n' ? 1 : 0;
}

void Driver::runSteps()
{
    while (m_index < m_steps.size() && !m_closed) {
        const QString step = m_steps.at(m_index).trimmed();
        if (!perform(step)) {
            if (m_stepTime.elapsed() > m_stepLimitMs) {
                transcript("timeout", step);
                m_closed = true;
                main_window->close();
            }
            return;
        }
        transcript("step", step);
        ++m_index;
        m_stepTime.start();
        if (m_index == m_steps.size())
            transcript("script", QStringLiteral("done"));
    }
}

bool Driver::perform(const QString &step)
{
    const int equals = step.indexOf(QLatin1Char('='));
    const QString name = equals < 0 ? step : step.left(equals);
    const QString argument = equals < 0 ? QString() : step.mid(equals + 1);
    if (name == QLatin1String("enabled"))
        return m_enabled == 1;
    if (name == QLatin1String("disabled"))
        return m_enabled == 0;
    if (name == QLatin1String("shown"))
        return m_shown == 1;
    if (name == QLatin1String("hidden"))
        return m_shown == 0;
    if (name == QLatin1String("status"))
        return m_status.contains(argument);
    if (name == QLatin1String("format"))
        return m_format == argument;
    if (name == QLatin1String("go")) {
        if (m_inputLines == 0)
            return false;
        --m_inputLines;
        return true;
    }
    if (name == QLatin1String("wait"))
        return m_stepTime.elapsed() >= argument.toInt();
    if (name == QLatin1String("click")) {
        QTest::mouseClick(main_window->installButton, Qt::LeftButton);
        return true;
    }
    if (name == QLatin1String("key")) {
        if (argument == QLatin1String("ctrl+l"))
            QTest::keyClick(main_window.data(), Qt::Key_L, Qt::ControlModifier);
        else
            QTest::keyClick(main_window.data(),
                            argument == QLatin1String("escape") ? Qt::Key_Escape : Qt::Key_Q);
        return true;
    }
    if (name == QLatin1String("grab")) {
        if (!main_window->grab().save(argument, "PNG"))
            transcript("grab-failed", argument);
        return true;
    }
    if (name == QLatin1String("run")) {
        // The test's hand in the middle of a run: a device unplugged, another situation.
        QStringList words = argument.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.setStandardOutputFile(QProcess::nullDevice());
        helper.start(words.takeFirst(), words);
        if (!helper.waitForFinished(10000) || helper.exitCode() != 0)
            transcript("run-failed", argument);
        return true;
    }
    if (name == QLatin1String("showlog")) {
        QTest::mouseClick(main_window->logButton, Qt::LeftButton);
        return true;
    }
    if (name == QLatin1String("grablog")) {
        if (!log_window || !log_window->dialog->isVisible())
            return false;
        if (!log_window->dialog->grab().save(argument, "PNG"))
            transcript("grab-failed", argument);
        return true;
    }
    if (name == QLatin1String("close")) {
        m_closed = main_window->close();
        return true;
    }
    transcript("unknown-step", step);
    m_closed = true;
    main_window->close();
    return false;
}

} // namespace

// Registers the given resources ahead of the compiled-in ones: a path registered first wins.
// Outside any namespace, as the resource macros require.
static void shadow_resources(const QString &path)
{
    Q_CLEANUP_RESOURCE(velkora_payload);
    Q_CLEANUP_RESOURCE(velkora_window);
    if (!QResource::registerResource(path))
        std::fprintf(stderr, "appdriver: cannot register %s\n", qPrintable(path));
}

int main(int argc, char *argv[])
{
    hold_termination_signals();
    since_start.start();
    QList<QByteArray> arguments { QByteArray(argc > 0 ? argv[0] : "velkora-appdriver") };
    for (const QByteArray &argument : qgetenv("VELKORA_APPDRIVER_ARGS").split(' ')) {
        if (!argument.isEmpty())
            arguments << argument;
    }
    std::vector<char *> pointers;
    for (QByteArray &argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int count = int(arguments.size());

    const QStringList steps = QString::fromLocal8Bit(qgetenv("VELKORA_APPDRIVER_SCRIPT"))
                                  .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    bool limit_given = false;
    int step_limit_ms = qEnvironmentVariableIntValue("VELKORA_APPDRIVER_STEP_MS", &limit_given);
    if (!limit_given || step_limit_ms <= 0)
        step_limit_ms = 180000;

    const QString shadow = qEnvironmentVariable("VELKORA_APPDRIVER_RESOURCES");
    if (!shadow.isEmpty())
        shadow_resources(shadow);
    // Runs side by side (the screenshots) are machines of their own unless a test names the lock.
    if (qEnvironmentVariableIsEmpty("VELKORA_TEST_MACHINE_LOCK"))
        qputenv("VELKORA_TEST_MACHINE_LOCK",
                "velkora-appdriver-" + QByteArray::number(qint64(::getpid())));
    // As window/main.cpp does, with the scripted user added once start-up is complete.
    init_resources();
    int status = 1;
    {
        QApplication app(count, pointers.data());
        DfuTool tool;
        const ToolScope installed(tool);
        if (!set_up_application(tool)) {
            status = start_up_failure_status;
        } else {
            // The worker thread starts with the event loop.
            bool restart_given = false;
            const int restart_ms
                = qEnvironmentVariableIntValue("VELKORA_APPDRIVER_RESTART_MS", &restart_given);
            if (restart_given && restart_ms > 0 && worker)
                worker->restart_times.restart_timeout_ms = restart_ms;
            transcript("started");
            for (const QLabel *label : main_window->findChildren<QLabel *>())
                transcript("label", QTextDocumentFragment::fromHtml(label->text()).toPlainText());
            Driver driver(steps, step_limit_ms);
            const int result = app.exec();
            transcript("exec", QString::number(result));
            status = tear_down_application(result);
        }
    }
    transcript("exit", QString::number(status));
    return status;
}
