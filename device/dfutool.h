#pragma once
// The device tool as an object: which program each command runs with which fixed arguments,
// from which directory, and how long a run may take before it counts as slow. The program
// owns one (the work area's dfu-util, or the simulator) and installs it for its runs.

#include "device/childprocess.h"
#include "device/toolprogress.h"
#include "device/toolrunner.h"

#include <QMap>
#include <QString>
#include <QStringList>

class DfuTool {
public:
    // dfu-util by its bare name, with the fixed command table.
    DfuTool();
    static const QMap<ToolCommand, CommandSpec> &standard_commands();
    // The copy in the given directory: the work area's extracted one, or on Windows the one
    // installed beside the programs.
    static DfuTool in_directory(const QString &directory);

    CommandSpec command(ToolCommand command) const { return m_commands.value(command); }
    void set_command(ToolCommand command, const CommandSpec &spec) { m_commands[command] = spec; }
    QString directory() const { return m_directory; }
    void set_directory(const QString &directory) { m_directory = directory; }
    // Where the child runs (the work area). On Windows the tool reads its arguments in the
    // ANSI code page, which cannot spell every user's name: the files of this directory are
    // then handed to it by their names relative to it, never by their full paths.
    QString work_directory() const { return m_work_directory; }
    void set_work_directory(const QString &directory) { m_work_directory = directory; }
    bool simulated() const { return m_simulated; }
    void set_simulated(bool simulated) { m_simulated = simulated; }
    // How long a run may take before the time-out messages.
    int timeout_ms() const { return m_timeout_ms; }
    void set_timeout_ms(int timeout_ms) { m_timeout_ms = timeout_ms; }
    // How much longer a listing (or the version) and a read may then take before the run is
    // ended as hung, and how long a write may take in all before the program says it does not
    // end (it is never cut).
    void set_second_waits_ms(int list_ms, int read_ms)
    {
        m_list_wait_ms = list_ms;
        m_read_wait_ms = read_ms;
    }
    int write_limit_ms() const { return m_write_limit_ms; }
    void set_write_limit_ms(int limit_ms) { m_write_limit_ms = limit_ms; }

    // The program a command starts: the directory's copy when a directory is set.
    QString program(ToolCommand command) const;
    // The arguments as the child is given them (see set_work_directory).
    QStringList child_arguments(ToolCommand command, const QStringList &extra_arguments) const;
    // One run; see run_tool.
    ToolResult run(ToolCommand command, const QStringList &extra_arguments = QStringList(),
                   const ToolProgress::Report &progress = ToolProgress::Report()) const;

private:
    int second_wait_ms(ToolCommand command) const;
    static ToolResult end_hung(ChildProcess &child, const QString &hung);
    static ChildProcess::Outcome wait_for_endless_write(ChildProcess &child, const QString &hung,
                                                        const ChildProcess::Chunk &on_output);

    QMap<ToolCommand, CommandSpec> m_commands;
    QString m_directory;
    QString m_work_directory;
    bool m_simulated = false;
    int m_timeout_ms = 30000;
    // A listing takes well under a second: with the first wait it stays within a minute.
    int m_list_wait_ms = 20000;
    int m_read_wait_ms = 30000;
    // A whole flash takes dfu-util about a minute to write at most.
    int m_write_limit_ms = 10 * 60 * 1000;
};

// The arguments with each one naming a file inside directory replaced by its path relative to
// directory, in the platform's separators; the others as they are.
QStringList relative_to_directory(const QStringList &arguments, const QString &directory);

// Installs a tool for every run of the process while it lives (the program's own, installed
// before any thread starts, or a test's); the one installed before comes back afterwards.
class ToolScope {
public:
    explicit ToolScope(const DfuTool &tool);
    ~ToolScope();
    ToolScope(const ToolScope &) = delete;
    ToolScope &operator=(const ToolScope &) = delete;

private:
    const DfuTool *m_previous;
};

// The tool installed now; dfu-util from the search path when none is.
const DfuTool &current_tool();
