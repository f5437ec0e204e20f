#pragma once
// Runs the device tool as a child process, one run per device operation.

#include "device/toolprogress.h"

#include <QString>
#include <QStringList>

enum ToolCommand {
    cmd_version = 0,
    cmd_list = 1,
    cmd_upload_otp = 2,
    cmd_upload_fw_info = 3,
    cmd_upload_fw = 4,
    cmd_download_fw = 5,
    cmd_setup_config = 6,
};

struct CommandSpec {
    QString program;
    QStringList arguments;
};

struct ToolResult {
    int exit_code = 0; // -1: the child did not exit normally, was cancelled or never started
    QString output;
    // Standard error, kept apart: only the readiness hints look at it.
    QString errors;
    // "hung tool: <command> did not end within <n> s" when the run outlived both its waits
    // (ended then, or for a write, waited for to its end); empty otherwise.
    QString hung;
    // Why the tool did not start at all (the system's words); empty when it started.
    QString start_error;
};

// The command as a person types it: "dfu-util -d 0483 -l".
QString command_text(const QString &program, const QStringList &arguments);
QString hung_text(const QString &program, const QStringList &arguments, int waited_ms);

extern const QString expected_version_text;

// Runs the command with the tool installed now (current_tool, device/dfutool.h).
// Blocks until the child has ended. A run in a thread whose interruption is requested
// (QThread::requestInterruption), or any run after cancel_all_tool_runs, is cancelled: the
// child and its process group are killed and the result is -1. A firmware write is never cut
// by a cancel: past its limit the program says that it does not end and waits on.
// A run that outlives its first wait waits once more, for a bounded time, and is then ended
// as a hung tool (ToolResult::hung).
// Without a valid work area no tool is started at all.
// The tool's progress bars go to progress as they arrive.
ToolResult run_tool(ToolCommand command, const QStringList &extra_arguments = QStringList(),
                    const ToolProgress::Report &progress = ToolProgress::Report());
// Cancels every run from now on, on every thread. Async-signal-safe: the program calls it
// from its termination signal handler, so a run that blocks start-up cannot hold it.
void cancel_all_tool_runs();
// Whether cancel_all_tool_runs has been called: a run that failed since may have been cut.
bool tool_runs_cancelled();
// Whether a run on this thread is to be cancelled now (this thread's interruption, or all).
bool tool_run_cancel_requested();
// The first line the tool printed ("dfu-util 0.11") goes to version_line when given, and the
// run itself to run.
bool execution_test(QString *version_line = nullptr, ToolResult *run = nullptr);
