#pragma once
// The command line and the preparation of the device side.

#include "device/buildplatform.h"
#include "device/dfutool.h"

#include <QString>
#include <QStringList>

class QCoreApplication;

extern bool use_log_window;

// The switches of the command line.
struct Switches {
    bool use_simulator = false;
    bool use_log_window = false;
};

// Ends the process with status 1 on an undeclared option or a malformed command line. Also
// sets use_log_window.
Switches parse_options(QCoreApplication *app);
Switches parse_options(const QStringList &arguments);
// The tool of the mode: the simulator, or the work area's copy of the real one.
DfuTool select_tool(bool use_simulator);
void prepare_payload();
