#pragma once
// The command line and the preparation of the device side.

#include "device/buildplatform.h"

#include <QString>
#include <QStringList>

class QCoreApplication;

extern bool use_log_window;

// Ends the process with status 1 on an undeclared option or a malformed command line; prints
// the help or the version and ends with status 0 when asked for them.
void parse_options(QCoreApplication *app);
void parse_options(const QStringList &arguments);
void select_tool();
void prepare_payload();

// How long start-up waits for the device tool's version check.
constexpr int execution_test_limit_ms = 5000;
// Whether the last version check ended within its limit (set by prepare_payload).
extern bool tool_answered;
// Runs the execution test with a limit; false when it was cut for time.
bool run_execution_test(int limit_ms);
