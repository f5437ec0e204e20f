#include "device/tempfolder.h"

// GetTempPath reads TMP first, then TEMP.
QString temp_folder_variable()
{
    return QStringLiteral("TMP");
}
