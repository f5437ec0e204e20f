#pragma once
// The run's log file for support: every message with the time it was logged, from any thread,
// in the user's data directory, where the files of the latest runs are kept.

#include <QString>
#include <QtGlobal>

namespace LogFile {

// Where the window program keeps its logs: "logs" in the application's data directory.
QString defaultDirectory();
// Starts a new file in the directory (made if missing) and removes the oldest run files there
// so that `keep` remain, the new one included. False when the file cannot be made.
bool open(const QString &directory, int keep = 20);
// The file of this run; empty when none is open.
QString path();
// Appends one line: the time, the level and the text. Safe from any thread; does nothing
// while no file is open.
void write(QtMsgType type, const QString &msg);
void close();

} // namespace LogFile
