#pragma once
// Simulator mode: every device command runs the simulator script instead of the tool.

#include "device/dfutool.h"

#include <QString>

namespace simulator {

const QString &simulator_directory();
QString simulator_script_path();
void use_simulator_for(DfuTool &tool, ToolCommand command, const QString &name, bool fast_progress);
// The tool whose every command runs the simulator script.
DfuTool setup_simulator(bool fast_progress);
// Empty when simulator mode can run on this machine; otherwise why not, for a person.
QString unavailable_reason();
int setup_simulation_config(const QString &config_name);

} // namespace simulator
