#pragma once
// How a shell script is started, which differs by platform: Linux runs the script itself (its
// first line names bash); Windows runs no script by itself, so bash.exe of Git for Windows runs
// it. One source file per platform.

#include <QString>
#include <QStringList>

namespace script_shell {

struct Launch {
    // Empty when this machine has no shell for the script.
    QString program;
    // Given before the script's own arguments.
    QStringList arguments;
};

Launch launch_for(const QString &script);
// Why no script can run here, for a person; empty when one can.
QString missing_text();

} // namespace script_shell
