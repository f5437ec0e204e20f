// ShellExecuteEx with the "runas" verb shows Windows' consent prompt and starts the program
// elevated; the process handle it returns is what is waited on.
#include "device/elevatedrun.h"

#include <QDeadlineTimer>
#include <QDir>

#include <windows.h>

#include <shellapi.h>

namespace {

// One parameter as the C runtime reads it back: quoted when it holds a blank or a quote.
QString parameter_text(const QString &argument)
{
    // An empty argument is quoted too: bare, it would vanish when the parameters are joined with
    // blanks, and those after it would move up one place.
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' '))
        && !argument.contains(QLatin1Char('"')) && !argument.contains(QLatin1Char('\t')))
        return argument;
    // Backslashes are held back and counted until the next character shows whether they stand
    // before a quote; only there does the reader treat them as escapes.
    QString text = QStringLiteral("\"");
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1, so that the reader gets n of them and a
        // literal quote; before other characters they stay as they are. Thus a"b is written as
        // "a\"b".
        text += QString(c == QLatin1Char('"') ? backslashes * 2 + 1 : backslashes,
                        QLatin1Char('\\'));
        backslashes = 0;
        text += c;
    }
    return text + QString(backslashes * 2, QLatin1Char('\\')) + QLatin1Char('"');
}

QString system_message(DWORD code)
{
    if (code == ERROR_CANCELLED)
        return QStringLiteral("the administrator's consent was not given");
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
    // hence the cast; the text is released with LocalFree, which accepts null.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message
        = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return message;
}

} // namespace

ElevatedRun run_elevated(const QString &program, const QStringList &arguments, int timeout_ms,
                         const std::function<bool()> &cancelled)
{
    ElevatedRun run;
    QStringList parameters;
    for (const QString &argument : arguments)
        parameters << parameter_text(argument);
    // info keeps only pointers into file and line, so both strings must outlive the call that
    // starts the program.
    const std::wstring file = QDir::toNativeSeparators(program).toStdWString();
    const std::wstring line = parameters.join(QLatin1Char(' ')).toStdWString();
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // NOCLOSEPROCESS is what makes the call hand back a process handle, which this function then
    // has to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = line.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || !info.hProcess) {
        run.error = system_message(GetLastError());
        return run;
    }
    run.started = true;
    QDeadlineTimer deadline(timeout_ms);
    DWORD waited = WAIT_TIMEOUT;
    // The wait goes in slices of 100 ms, so that cancelled is asked between them; an empty
    // function counts as not cancelled.
    while (waited == WAIT_TIMEOUT && !deadline.hasExpired() && !(cancelled && cancelled()))
        waited = WaitForSingleObject(info.hProcess, 100);
    DWORD code = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &code))
        run.exit_code = int(code);
    else
        run.error = QStringLiteral("it had not ended after %1 s").arg(timeout_ms / 1000);
    CloseHandle(info.hProcess);
    return run;
}
