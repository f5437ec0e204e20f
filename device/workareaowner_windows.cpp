// On Windows a process is told by its id and its creation time, which differs for a later
// process given the same id; there is no boot id. The work areas lie in the user's own
// temporary directory, so a file or directory there that is no link counts as the user's.

#include "device/workareaowner.h"

#include <QFile>
#include <QFileInfo>

#include <windows.h>

namespace work_area_owner {

qint64 current_process_id()
{
    return GetCurrentProcessId();
}

QByteArray process_start_time(qint64 pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return QByteArray();
    FILETIME created, exited, kernel, user;
    QByteArray time;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user))
        time = QByteArray::number((quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    CloseHandle(process);
    return time;
}

QByteArray boot_id()
{
    return QByteArray();
}

bool process_gone(qint64 pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

QByteArray read_own_file(const QString &path, int max_size)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(max_size) : QByteArray();
}

bool create_own_file(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        && file.write(contents) == contents.size();
}

bool is_own_directory(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

} // namespace work_area_owner
