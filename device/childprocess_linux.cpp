#include "device/childprocess.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// How often a wait looks at its cancel check.

void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Returns when the process has ended or after the timeout. A child closes its streams a
// moment before it ends; a plain sleep there would delay every tool run by up to its length.
void wait_for_end(int pid, int timeout_ms)
{
    // By number: the C library's header for it is not usable from C++ everywhere.
    const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        // A kernel without process handles: wait briefly, then look again.
        ::poll(nullptr, 0, qMin(timeout_ms, 2));
        return;
    }
    pollfd fd = { handle, POLLIN, 0 };
    ::poll(&fd, 1, timeout_ms);
    ::close(handle);
}

} // namespace

ChildProcess::~ChildProcess()
{
    // A child is never left behind, whatever became of the run.
    if (running())
        kill_group();
    close_pipes();
}

bool ChildProcess::start(const QString &program, const QStringList &arguments,
                         const QString &working_directory)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }

    // The tool names itself by argv[0] in what it prints, and those lines reach the operator's
    // reasons: the work area's file keeps Windows' suffix here, the name it is told drops it.
    const QByteArray path = QFile::encodeName(program);
    QByteArray name = QFile::encodeName(QFileInfo(program).fileName());
    if (name.endsWith(".exe"))
        name.chop(4);
    QList<QByteArray> strings { name };
    for (const QString &argument : arguments)
        strings << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const QByteArray directory = QFile::encodeName(working_directory);
    if (!directory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());

    // Its own process group, so a cancel reaches everything it starts and a signal from the
    // terminal does not; the termination signals the program holds back at start-up are not
    // held back in the child. SIGPIPE stays ignored across exec: a child whose reader died
    // (the program killed in the middle of a write) runs to its end instead of dying at its
    // next progress line, so the flash is never left half-written by the program's death.
    ignore_sigpipe();
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int failed
        = ::posix_spawnp(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    m_out = out[0];
    m_err = err[0];
    if (failed != 0) {
        m_pid = -1;
        m_error = QString::fromLocal8Bit(std::strerror(failed));
        close_pipes();
        return false;
    }
    return true;
}

bool ChildProcess::kill_group()
{
    if (!running())
        return false;
    ::kill(-pid_t(m_pid), SIGKILL);
    ::kill(pid_t(m_pid), SIGKILL);
    m_killed = true;
    reap(true);
    return m_killed_by_us;
}

void ChildProcess::read_available(int timeout_ms, const Chunk &on_output)
{
    if (m_out < 0 && m_err < 0) {
        // Both streams are closed while the child is still being reaped: it ends within
        // moments, and the wait for it ends as it does.
        if (timeout_ms > 0)
            wait_for_end(int(m_pid), timeout_ms);
        return;
    }
    char buffer[4096];
    // The first poll may wait; then whatever is already there is read without waiting. The
    // bound keeps a stream that never pauses from holding the caller.
    for (int round = 0; round < 64 && (m_out >= 0 || m_err >= 0); ++round) {
        pollfd fds[2] = { { int(m_out), POLLIN, 0 }, { int(m_err), POLLIN, 0 } };
        if (::poll(fds, 2, round == 0 ? timeout_ms : 0) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                const QByteArray chunk(buffer, int(got));
                if (i == 1) {
                    m_errors.feed(chunk);
                    continue;
                }
                m_output.feed(chunk);
                if (on_output)
                    on_output(chunk);
            } else if (got == 0 || errno != EINTR) {
                // End of this stream: stop watching it.
                ::close(fds[i].fd);
                (i == 0 ? m_out : m_err) = -1;
            }
        }
    }
}

bool ChildProcess::reap(bool block)
{
    if (m_reaped || m_pid <= 0)
        return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_t(m_pid), &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return false;
    m_reaped = true;
    m_exit_code = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_killed_by_us = m_killed && done > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return true;
}

void ChildProcess::close_pipes()
{
    for (qintptr *fd : { &m_out, &m_err }) {
        if (*fd >= 0)
            ::close(int(*fd));
        *fd = -1;
    }
}
