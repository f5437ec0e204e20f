#pragma once
// One child process of the device tool, its standard output and error read as they arrive, and
// a cancel that reaches everything it started. A child outlives the program: its write to the
// device is never cut by the program's end, its closed output or a stop from the terminal. One
// source file per platform: posix_spawn in a process group of its own on Linux, CreateProcess
// without the program's console on Windows.

#include "device/keptoutput.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class ChildProcess {
public:
    enum class Outcome { finished, timed_out, cancelled };
    using Chunk = std::function<void(const QByteArray &chunk)>;
    using CancelCheck = std::function<bool()>;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // A bare program name is looked up on the search path. Standard input is empty. The child
    // runs in working_directory when one is given, else in the program's own.
    bool start(const QString &program, const QStringList &arguments,
               const QString &working_directory = QString());
    QString errorString() const { return m_error; }

    // Waits until the child ends, limit_ms passes (negative: no limit) or cancel() holds;
    // every piece of standard output goes to on_output as it arrives. The wait is sliced so a
    // cancel from another thread is seen within a few tens of milliseconds.
    Outcome wait(int limit_ms, const CancelCheck &cancel, const Chunk &on_output);
    // Kills the child's whole process group and reaps the child; true when the kill ended it,
    // false when it had exited by itself in the meantime.
    bool kill_group();

    qint64 process_id() const { return m_pid; }
    bool running() const { return m_pid > 0 && !m_reaped; }
    // The exit code of a child that exited normally, -1 after a crash or a kill.
    int exit_code() const { return m_exit_code; }
    // What is kept of each stream: its beginning, the lines the tool's readers look for and
    // its last lines; a stream of any length takes bounded memory.
    QByteArray output() const { return m_output.text(); }
    QByteArray errors() const { return m_errors.text(); }

private:
    // Reads what is there now, waiting up to timeout_ms for the first piece.
    void read_available(int timeout_ms, const Chunk &on_output);
    bool reap(bool block);
    void close_pipes();

    // The platform's handles: a process id and pipe descriptors on Linux, the process and pipe
    // HANDLEs on Windows.
    qint64 m_pid = -1;
    qintptr m_process = 0;
    qintptr m_out = -1;
    qintptr m_err = -1;
    bool m_reaped = false;
    int m_exit_code = -1;
    bool m_killed = false;
    bool m_killed_by_us = false;
    KeptOutput m_output;
    KeptOutput m_errors;
    QString m_error;
};
