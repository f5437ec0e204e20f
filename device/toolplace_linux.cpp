// The Linux programs carry the tool in their payload and extract it into the work area.

#include "device/toolplace.h"

QString installed_tool_directory()
{
    return QString();
}

// A package points the program at its installed copy when it is built.
QString installed_simulator_directory()
{
    return QString();
}

bool simulator_installed_with_programs()
{
    return false;
}
