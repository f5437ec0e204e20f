#pragma once
// The command line and the preparation of the device side.

#include "device/buildplatform.h"
#include "device/dfutool.h"
#include "device/toolfault.h"

#include <QString>
#include <QStringList>

#include <functional>

class QCoreApplication;

extern bool use_log_window;

// The switches of the command line.
struct Switches {
    bool use_simulator = false;
    bool use_log_window = false;
};

// Ends the process with status 1 on an undeclared option or a malformed command line; prints
// the help or the version and ends with status 0 when asked for them. Also sets
// use_log_window.
Switches parse_options(QCoreApplication *app);
Switches parse_options(const QStringList &arguments);
// Whether these arguments start the window: false for help, the version and a command line the
// parser refuses, which parse_options answers and ends without a display. Logs nothing.
bool command_line_runs_window(const QStringList &arguments);
// The tool of the mode: the simulator, or the work area's copy of the real one.
DfuTool select_tool(bool use_simulator);
// What start-up made of the device tool.
struct PreparedTool {
    // The first line of the tool's -V ("dfu-util 0.11"), as the execution test saw it; empty
    // when it did not answer.
    QString version_line;
    // Why the tool cannot run, when it cannot.
    ToolFault fault;
};
// Extracts the payload into the work area and runs the execution test.
PreparedTool prepare_payload();

// How long start-up waits for the device tool's version check.
constexpr int execution_test_limit_ms = 5000;
// Runs the execution test with a limit; false when it was cut for time.
bool run_execution_test(int limit_ms, QString *version_line = nullptr, ToolResult *run = nullptr);
// The first line of the tool's -V ("dfu-util 0.11"), bounded as start-up's check is; empty when
// it does not answer. For --version, which prepares no payload; a run takes the line that
// prepare_payload gives.
QString tool_version_line();
// Runs work on a thread of its own, so that a tool that never answers cannot hold the caller
// back: after limit_ms the thread is asked to stop (the runner kills a child it waits for) and
// is awaited. False when it was cut for time.
bool run_bounded(const std::function<void()> &work, int limit_ms);
