// On Windows the child is made by CreateProcess without any console (DETACHED_PROCESS), so
// Ctrl+C, Ctrl+Break and closing the console never reach it, and it is in no job of ours, so it
// runs to its end when the program is closed or killed. A write to its output after the program
// has gone fails without ending it: Windows has no SIGPIPE. Without a console of its own no
// console host is started beside it either, which would sit in the child's working directory
// (the work area) and keep it from being removed.

#include "device/childprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <windows.h>

namespace {

// How often a wait looks at its cancel check.
// The exit code TerminateProcess gives a child that a cancel killed.
constexpr UINT killed_code = 0xC000013A;

HANDLE handle(qintptr value)
{
    return reinterpret_cast<HANDLE>(value);
}

QString last_error_text()
{
    const DWORD error = GetLastError();
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    QString message
        = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(error);
    LocalFree(text);
    return message;
}

// One argument as the C runtime's parser reads it back: quoted when it holds a blank or a
// quote, each quote escaped, and the backslashes before a quote doubled.
QString quoted(const QString &argument)
{
    if (!argument.isEmpty() && !argument.contains(QRegularExpression(QStringLiteral("[ \t\"]"))))
        return argument;
    QString result = QStringLiteral("\"");
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"'))
            result += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        else
            result += QString(backslashes, QLatin1Char('\\'));
        backslashes = 0;
        result += c;
    }
    return result + QString(backslashes * 2, QLatin1Char('\\')) + QLatin1Char('"');
}

} // namespace

ChildProcess::~ChildProcess()
{
    // A child is never left behind, whatever became of the run.
    if (running())
        kill_group();
    close_pipes();
    if (m_process)
        CloseHandle(handle(m_process));
}

bool ChildProcess::start(const QString &program, const QStringList &arguments,
                         const QString &working_directory)
{
    SECURITY_ATTRIBUTES inheritable = { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inheritable, 0)) {
        m_error = last_error_text();
        return false;
    }
    if (!CreatePipe(&err_read, &err_write, &inheritable, 0)) {
        m_error = last_error_text();
        CloseHandle(out_read);
        CloseHandle(out_write);
        return false;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;

    // Without an application name CreateProcess looks a bare name up on the search path and
    // completes a name without suffix with ".exe", as the extracted tool needs.
    QString command_line = quoted(QDir::toNativeSeparators(program));
    for (const QString &argument : arguments)
        command_line += QLatin1Char(' ') + quoted(argument);
    std::wstring command = command_line.toStdWString();
    // The directory goes by its UTF-16 name, whatever the ANSI code page can spell.
    const std::wstring directory = QDir::toNativeSeparators(working_directory).toStdWString();
    PROCESS_INFORMATION info = {};
    const bool started
        = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                         DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                         directory.empty() ? nullptr : directory.c_str(), &startup, &info);
    if (!started)
        m_error = last_error_text();
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (nothing != INVALID_HANDLE_VALUE)
        CloseHandle(nothing);
    m_out = reinterpret_cast<qintptr>(out_read);
    m_err = reinterpret_cast<qintptr>(err_read);
    if (!started) {
        close_pipes();
        return false;
    }
    CloseHandle(info.hThread);
    m_pid = info.dwProcessId;
    m_process = reinterpret_cast<qintptr>(info.hProcess);
    return true;
}

bool ChildProcess::kill_group()
{
    if (!running())
        return false;
    // The tool starts no children of its own: ending it ends the run.
    TerminateProcess(handle(m_process), killed_code);
    m_killed = true;
    reap(true);
    return m_killed_by_us;
}

void ChildProcess::read_available(int timeout_ms, const Chunk &on_output)
{
    QElapsedTimer elapsed;
    elapsed.start();
    char buffer[4096];
    // Anonymous pipes cannot be waited on: look at both, and while neither has anything, wait
    // for the child's end a few milliseconds at a time. The bound keeps a stream that never
    // pauses from holding the caller.
    for (int round = 0; round < 64 && (m_out >= 0 || m_err >= 0); ++round) {
        bool got_any = false;
        for (int i = 0; i < 2; ++i) {
            qintptr &pipe = i == 0 ? m_out : m_err;
            if (pipe < 0)
                continue;
            DWORD available = 0;
            if (!PeekNamedPipe(handle(pipe), nullptr, 0, nullptr, &available, nullptr)) {
                // The child and everything holding its end have gone: stop watching it.
                CloseHandle(handle(pipe));
                pipe = -1;
                continue;
            }
            if (available == 0)
                continue;
            DWORD got = 0;
            if (!ReadFile(handle(pipe), buffer, qMin<DWORD>(available, sizeof buffer), &got,
                          nullptr)
                || got == 0)
                continue;
            got_any = true;
            const QByteArray chunk(buffer, int(got));
            if (i == 1) {
                m_errors.feed(chunk);
                continue;
            }
            m_output.feed(chunk);
            if (on_output)
                on_output(chunk);
        }
        if (got_any)
            continue;
        const qint64 left = timeout_ms - elapsed.elapsed();
        if (round > 0 || left <= 0)
            return;
        // Once the child has ended, what it wrote is in the pipes: one more look, no waiting.
        if (WaitForSingleObject(handle(m_process), DWORD(qMin<qint64>(left, 5))) == WAIT_OBJECT_0)
            timeout_ms = 0;
        round = -1;
    }
}

bool ChildProcess::reap(bool block)
{
    if (m_reaped || !m_process)
        return true;
    if (WaitForSingleObject(handle(m_process), block ? INFINITE : 0) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    GetExitCodeProcess(handle(m_process), &code);
    m_reaped = true;
    m_killed_by_us = m_killed && code == killed_code;
    // An exception's status (0xC0000005 and the like) is a crash, not an exit code.
    m_exit_code = code >= 0xC0000000u ? -1 : int(code);
    return true;
}

void ChildProcess::close_pipes()
{
    for (qintptr *pipe : { &m_out, &m_err }) {
        if (*pipe >= 0)
            CloseHandle(handle(*pipe));
        *pipe = -1;
    }
}
