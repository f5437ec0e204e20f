#pragma once
// Simulator mode: every device command runs the simulator script instead of the tool.

#include "device/toolrunner.h"

#include <QString>

namespace simulator {

extern bool use;

const QString &simulator_directory();
QString simulator_script_path();
void use_simulator_for(ToolCommand command, const QString &name, bool fast_progress);
void setup_simulator(bool fast_progress);
int setup_simulation_config(const QString &config_name);

} // namespace simulator
