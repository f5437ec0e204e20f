/*
 * Gives TMPDIR, the variable that QDir::tempPath reads on Linux.
 */
#include "device/tempfolder.h"

QString temp_folder_variable()
{
    return QStringLiteral("TMPDIR");
}
