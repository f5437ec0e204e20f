#include "startup/terminationsignals.h"

#include "device/toolrunner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signal_pipe[2] = { -1, -1 };

sigset_t termination_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&set, sig);
    return set;
}

void on_signal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    cancel_all_tool_runs();
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[0], &byte, 1);
}

} // namespace

void hold_termination_signals()
{
    const sigset_t set = termination_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An output whose reader left is an error of that write, never the end of the program:
    // a write to the device in progress finishes whatever became of the program's output.
    std::signal(SIGPIPE, SIG_IGN);
}

void release_termination_signals()
{
    const sigset_t set = termination_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void watch_termination_signals(QCoreApplication *app, std::function<void()> react)
{
    const sigset_t set = termination_signals();
    if (signal_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    auto *notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [react] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(signal_pipe[1], &byte, 1);
        qInfo() << "Termination signal received";
        react();
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction(sig, &action, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
