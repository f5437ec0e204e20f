/*
 * Passes each run to the current tool and holds the process-wide cancel flag. A run counts as
 * cancelled when that flag is set or its own thread's interruption is requested. The version check
 * goes through the same path, so a cancel reaches it too.
 */
#include "device/toolrunner.h"

#include "device/buildplatform.h"
#include "device/dfutool.h"

#include <QDebug>
#include <QThread>

#include <atomic>

const QString expected_version_text
    = QStringLiteral("dfu-util 0.9\n"
                     "\n"
                     "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                     "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                     "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                     "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                     "\n");

namespace {

std::atomic<bool> all_runs_cancelled { false };
// An atomic built on a lock could deadlock if the signal handler interrupted the thread holding
// it.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

bool cancel_requested()
{
    // Looks at the calling thread, so it must be called on the thread that does the run.
    return all_runs_cancelled.load() || QThread::currentThread()->isInterruptionRequested();
}

} // namespace

ToolResult run_tool(ToolCommand command, const QStringList &extra_arguments,
                    const ToolProgress::Report &progress)
{
    return current_tool().run(command, extra_arguments, progress);
}

bool tool_run_cancel_requested()
{
    return cancel_requested();
}

void cancel_all_tool_runs()
{
    all_runs_cancelled = true;
}

bool tool_runs_cancelled()
{
    return all_runs_cancelled.load();
}

bool execution_test(QString *version_line, ToolResult *run)
{
    const ToolResult result = run_tool(cmd_version);
    // Copied before the carriage returns are removed, so the caller gets the output as the run
    // gave it.
    if (run)
        *run = result;
    QString output = result.output;
    if (build_platform() == windows)
        output.remove(QLatin1Char('\r'));
    // Left untouched when the run fails, but set even when the rest of the output is not as
    // expected.
    if (version_line && result.exit_code == 0)
        *version_line = output.section(QLatin1Char('\n'), 0, 0).trimmed();
    const bool as_expected = output == expected_version_text;
    qInfo() << "Result of execution test: status was" << (result.exit_code == 0 ? "ok" : "bad")
            << "and output:" << (as_expected ? QStringLiteral("as expected") : output);
    return result.exit_code == 0 && as_expected;
}
