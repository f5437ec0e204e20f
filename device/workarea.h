#pragma once
// The work area: a private temporary directory holding the extracted payload and the files
// read back from the device. It is removed with everything in it when the process ends.

#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

struct InterruptedWrite;

enum PayloadFile {
    dfu_util_exe = 0,
    firmware_dfu = 1,
    firmware_bin = 2,
    uploaded_fw = 3,
    uploaded_fw_info = 4,
    uploaded_otp = 5,
};

// The work area's directory (system temporary path + "/upgrade_XXXXXX"), removed with its
// contents at process exit. It is made on first use rather than before main, so that the
// program already handles termination signals when it appears and none can leave it behind.
// It holds a marker naming its process, so that should the process be killed, the next one
// to start removes it (remove_stale_work_areas) before making its own.
// It is made only where no other user can rename or replace it (see safe_directory): in the
// temporary directory, else in the user's runtime directory, else nowhere, and errorString()
// says why.
class WorkDir {
public:
    QString path() const;
    bool isValid() const;
    QString errorString() const;
    // Whether the work area's path still names the directory made at start (held open since).
    bool intact() const;
    // The writes that ended processes left unfinished in the work areas removed at start.
    QList<InterruptedWrite> interruptedWrites() const;
    // The temporary directory the work area is made in: $TMPDIR (or /tmp) as named, also when
    // it is no directory, in which case no work area is made.
    static QString parentPath();
};

// The file in each work area naming the process that made it.
extern const char work_area_marker_name[];
// The marker's contents for a running process: its pid, start time and the boot it runs in,
// so that a pid used again by another process does not keep a work area alive.
QByteArray work_area_marker(qint64 pid);
// Removes the work areas ("upgrade_*" directories) in temp_dir that belong to this user and
// hold a valid marker of a process that has ended; returns how many. A directory without such
// a marker, a symbolic link, and what belongs to another user are left alone.
// The writes noted in them that never ended go to interrupted.
int remove_stale_work_areas(const QString &temp_dir,
                            QList<InterruptedWrite> *interrupted = nullptr);

extern const WorkDir work_dir;
extern const QMap<PayloadFile, QString> payload_files;

QString payload_file_name(PayloadFile id);
// Both paths are empty when there is no valid work area, so nothing outside one is touched.
QString work_path(PayloadFile id);
bool extract_payload(const QList<PayloadFile> &ids, bool strict);
// The bytes the given payload files take once extracted.
qint64 payload_size(const QList<PayloadFile> &ids);
QString tool_executable_path();
bool make_executable(const QString &path);
void remove_file_if_present(const QString &path);
// Throws a QString "Couldn't open file: <path>" when the file cannot be opened.
QString read_whole_file(const QString &path);
// The bytes up to the first zero byte (or all of them), decoded as UTF-8.
QString text_before_zero(const QByteArray &bytes);
