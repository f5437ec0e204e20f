/*
 * Starts the script directly, so a shell never counts as missing.
 */
#include "device/scriptshell.h"

namespace script_shell {

Launch launch_for(const QString &script)
{
    return { script, {} };
}

QString missing_text()
{
    return QString();
}

} // namespace script_shell
