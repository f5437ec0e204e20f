// The Linux programs carry the tool in their payload and extract it into the work area.

#include "device/toolplace.h"

QString installed_tool_directory()
{
    return QString();
}
