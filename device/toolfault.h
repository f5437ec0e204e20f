#pragma once
// Why the device tool cannot run on this machine, found at start-up from what the work area
// and the tool's version check gave. Both programs tell it as such, with what to do about it,
// and never as a missing device: no device can be found while it holds.

#include <QString>

struct ToolFault {
    enum class Kind {
        none,
        // No work area: its folder is missing, refused or not writable.
        work_area_unusable,
        // The disk of the temporary folder is full: the payload cannot be extracted.
        disk_full,
        // The extracted tool does not start (a file system mounted noexec, a missing file).
        cannot_start,
        // The tool started, but did not answer its version check within the limit.
        no_answer,
    };
    Kind kind = Kind::none;
    // The folder in question: the temporary folder, or the tool's path.
    QString where;
    // The temporary folder the work area is made in.
    QString folder;
    // The system's words.
    QString detail;

    bool found() const { return kind != Kind::none; }
    // What failed, in one line: "the device tool /tmp/upgrade_x/dfu-util.exe cannot start:
    // Permission denied".
    QString reason() const;
    // What to do about it.
    QString advice() const;
    // A stable name, for the log and the tests.
    QString name() const;
};

// What start-up saw of the work area and the tool.
struct ToolCheck {
    bool work_area_valid = true;
    // The work area's error, when it could not be made.
    QString work_area_error;
    // The temporary folder the work area is made in.
    QString parent;
    bool extracted = true;
    // Free space where the payload goes, and what the payload needs; negative: unknown.
    qint64 bytes_available = -1;
    qint64 bytes_needed = 0;
    QString tool_path;
    // Empty when the tool started; else why not.
    QString start_error;
    bool answered = true;
};

ToolFault find_tool_fault(const ToolCheck &check);
