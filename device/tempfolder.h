#pragma once
// How a user names another temporary folder, which differs by platform: TMPDIR on Linux, TMP
// on Windows. One source file per platform.

#include <QString>

// The environment variable that names the temporary folder the work area is made in.
QString temp_folder_variable();
