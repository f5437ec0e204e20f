#pragma once
// What the work area's owner marker needs of the operating system: who this process is, when a
// process started, whether it still runs, and files and directories that belong to this user
// alone. One source file per platform.

#include <QByteArray>
#include <QString>

namespace work_area_owner {

qint64 current_process_id();
// When the process started, in a form that differs for a later process of the same id; empty
// where that cannot be told.
QByteArray process_start_time(qint64 pid);
// Names the running boot of the system; empty where there is no such name.
QByteArray boot_id();
// True only when no process of that id runs now.
bool process_gone(qint64 pid);
// Up to max_size bytes of a regular file of this user that is no link; empty for anything else.
QByteArray read_own_file(const QString &path, int max_size);
// Creates a new file that only this user may read, failing when the name exists.
bool create_own_file(const QString &path, const QByteArray &contents);
// A directory of this user, not a link to one.
bool is_own_directory(const QString &path);

} // namespace work_area_owner
