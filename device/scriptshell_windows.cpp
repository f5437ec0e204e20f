// Git for Windows brings the bash.exe that runs the script; it is looked for where its
// installers put it (per machine, 32-bit on 64-bit, per user), then on PATH. The bash.exe in the
// system directory is left out: it starts the Windows Subsystem for Linux, whose bash sees
// neither the script's nor the work area's paths as given here.

#include "device/scriptshell.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <windows.h>

namespace script_shell {

namespace {

QStringList installed_places()
{
    QStringList roots;
    for (const char *variable : { "ProgramFiles", "ProgramW6432", "ProgramFiles(x86)" }) {
        const QString root = qEnvironmentVariable(variable);
        if (!root.isEmpty())
            roots << root + QStringLiteral("/Git");
    }
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty())
        roots << local + QStringLiteral("/Programs/Git");
    QStringList places;
    for (const QString &root : roots)
        places << root + QStringLiteral("/bin/bash.exe")
               << root + QStringLiteral("/usr/bin/bash.exe");
    return places;
}

bool in_system_directory(const QString &path)
{
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    const QString system = QDir::cleanPath(QString::fromWCharArray(buffer, int(length)));
    return QFileInfo(path).absolutePath().compare(system, Qt::CaseInsensitive) == 0;
}

QString find_bash()
{
    for (const QString &place : installed_places()) {
        if (QFileInfo(place).isFile())
            return QDir::toNativeSeparators(QDir::cleanPath(place));
    }
    // PATH read in UTF-16: Qt's own look-up reads it in the ANSI code page, which loses a
    // folder under a name such as "Łukasz Żak".
    const QStringList path
        = qEnvironmentVariable("PATH").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    const QString on_path = path.isEmpty()
        ? QString()
        : QStandardPaths::findExecutable(QStringLiteral("bash.exe"), path);
    if (!on_path.isEmpty() && !in_system_directory(on_path))
        return QDir::toNativeSeparators(on_path);
    return QString();
}

} // namespace

Launch launch_for(const QString &script)
{
    return { find_bash(), { script } };
}

QString missing_text()
{
    if (!find_bash().isEmpty())
        return QString();
    return QStringLiteral("simulator mode needs Git for Windows: no bash.exe in %1, %2 or on PATH")
        .arg(QDir::toNativeSeparators(QStringLiteral("%ProgramFiles%/Git")),
             QDir::toNativeSeparators(QStringLiteral("%LOCALAPPDATA%/Programs/Git")));
}

} // namespace script_shell
