#include "device/workarea.h"

#include "device/safedirectory.h"
#include "device/workareaowner.h"
#include "device/writemarker.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>

#include <climits>
#include <memory>

const WorkDir work_dir;
const char work_area_marker_name[] = "owner";

namespace {

using namespace work_area_owner;

const char marker_title[] = "velkora work area";

struct Owner {
    qint64 pid = 0;
    QByteArray start_time;
    QByteArray boot;
};

// The owner named by a work area's marker: a regular file of this user, not a link, in the
// marker's format; pid 0 for anything else.
Owner read_marker(const QString &work_area)
{
    Owner owner;
    const QByteArray bytes
        = read_own_file(work_area + QLatin1Char('/') + QLatin1String(work_area_marker_name), 256);
    if (bytes.isEmpty())
        return owner;
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 4 || lines.at(0) != marker_title || !lines.at(1).startsWith("pid ")
        || !lines.at(2).startsWith("start ") || !lines.at(3).startsWith("boot "))
        return owner;
    bool ok = false;
    const qint64 pid = lines.at(1).mid(4).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > INT_MAX)
        return owner;
    owner.pid = pid;
    owner.start_time = lines.at(2).mid(6);
    owner.boot = lines.at(3).mid(5);
    return owner;
}

// Whether the process is gone: ended, or the pid now names another process (one started at
// another time, or in another boot). Where that cannot be told, it counts as running.
bool owner_gone(const Owner &owner, const QByteArray &current_boot)
{
    if (!owner.boot.isEmpty() && !current_boot.isEmpty() && owner.boot != current_boot)
        return true;
    if (process_gone(owner.pid))
        return true;
    const QByteArray start_time = process_start_time(owner.pid);
    return !owner.start_time.isEmpty() && !start_time.isEmpty() && start_time != owner.start_time;
}

// Marks a new work area as this process's. Without the marker the work area still serves;
// only a kill would then leave it behind for good.
void write_marker(const QString &work_area)
{
    const QString path = work_area + QLatin1Char('/') + QLatin1String(work_area_marker_name);
    if (!create_own_file(path, work_area_marker(current_process_id())))
        qWarning() << "Could not mark the work area" << work_area << "as this process's";
}

// Where the work area goes: the temporary directory when no other user can tamper with it,
// else the user's runtime directory; empty, with the reason, when neither will do. A name
// that is no directory stays, so that making the work area fails there as it would.
QString chosen_parent(const QString &named, QString *refusal)
{
    if (!QFileInfo(named).isDir())
        return named;
    const QString unsafe = safe_directory::unsafe_reason(named);
    if (unsafe.isEmpty())
        return named;
    const QString runtime = safe_directory::runtime_directory();
    if (runtime.isEmpty()) {
        *refusal = QStringLiteral("another user could change the work area there: %1; and there "
                                  "is no private runtime directory (XDG_RUNTIME_DIR) instead")
                       .arg(unsafe);
        return QString();
    }
    qInfo().noquote() << "No work area in" << named << ":" << unsafe << "; it goes to" << runtime;
    return runtime;
}

// The work area with its marker, made after removing those of ended processes, and held open
// so that each start of the tool can tell that it is still the same directory.
struct WorkArea {
    WorkArea()
    {
        const QString parent = chosen_parent(WorkDir::parentPath(), &refusal);
        if (!refusal.isEmpty())
            return;
        if (QFileInfo(parent).isDir())
            remove_stale_work_areas(parent, &interrupted);
        directory = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/upgrade_XXXXXX"));
        if (directory->isValid()) {
            write_marker(directory->path());
            held.hold(directory->path());
        }
    }

    std::unique_ptr<QTemporaryDir> directory;
    // Let go before the directory is removed.
    HeldDirectory held;
    QString refusal;
    QList<InterruptedWrite> interrupted;
};

WorkArea &work_area()
{
    static WorkArea area;
    return area;
}

} // namespace

QString WorkDir::path() const
{
    const WorkArea &area = work_area();
    return area.directory ? area.directory->path() : QString();
}

bool WorkDir::isValid() const
{
    const WorkArea &area = work_area();
    return area.directory && area.directory->isValid();
}

QString WorkDir::errorString() const
{
    const WorkArea &area = work_area();
    return area.directory ? area.directory->errorString() : area.refusal;
}

QList<InterruptedWrite> WorkDir::interruptedWrites() const
{
    return work_area().interrupted;
}

bool WorkDir::intact() const
{
    return isValid() && work_area().held.still_at(path());
}

QString WorkDir::parentPath()
{
    // QDir::tempPath() is the canonical path, empty when TMPDIR names nothing; a work area
    // made there would land in the root directory.
    const QString path = QDir::tempPath();
    if (!path.isEmpty())
        return path;
    const QString named = QFile::decodeName(qgetenv("TMPDIR"));
    return QDir::cleanPath(named.isEmpty() ? QStringLiteral("/tmp") : named);
}

QByteArray work_area_marker(qint64 pid)
{
    return QByteArray(marker_title) + "\npid " + QByteArray::number(pid) + "\nstart "
        + process_start_time(pid) + "\nboot " + boot_id() + '\n';
}

int remove_stale_work_areas(const QString &temp_dir, QList<InterruptedWrite> *interrupted)
{
    const QByteArray current_boot = boot_id();
    const QStringList names = QDir(temp_dir).entryList(
        { QStringLiteral("upgrade_*") }, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
    int removed = 0;
    for (const QString &name : names) {
        const QString path = temp_dir + QLatin1Char('/') + name;
        if (!is_own_directory(path))
            continue;
        const Owner owner = read_marker(path);
        if (owner.pid == 0 || owner.pid == current_process_id() || !owner_gone(owner, current_boot))
            continue;
        if (interrupted)
            *interrupted += interrupted_writes(path, owner.pid);
        // Links inside are removed, never followed.
        if (QDir(path).removeRecursively()) {
            qDebug() << "Removed the work area of ended process" << owner.pid << ":" << path;
            ++removed;
        } else {
            qWarning() << "Could not remove the work area of ended process" << owner.pid << ":"
                       << path;
        }
    }
    return removed;
}

const QMap<PayloadFile, QString> payload_files = {
    { dfu_util_exe, QStringLiteral("dfu-util.exe") },
    { firmware_dfu, QStringLiteral("firmware.dfu") },
    { firmware_bin, QStringLiteral("firmware.bin") },
    { uploaded_fw, QStringLiteral("uploaded_FW.bin") },
    { uploaded_fw_info, QStringLiteral("uploaded_FW_info.bin") },
    { uploaded_otp, QStringLiteral("uploaded_OTP.bin") },
};

namespace {

// Copies an embedded file as QFile::copy would: never over an existing target, with the
// source's permissions, and without leaving part of a file behind. Unlike QFile::copy it does
// not sync the copy to disk, which costs several milliseconds of start-up (more on a busy disk)
// for files that live no longer than the process.
bool copy_resource(const QString &source, const QString &target)
{
    const QResource resource(source);
    const QByteArray bytes = resource.uncompressedData();
    if (!resource.isValid() || bytes.size() != resource.uncompressedSize())
        return false;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    if (out.write(bytes) != bytes.size() || !out.flush()
        || !out.setPermissions(QFile(source).permissions())) {
        out.remove();
        return false;
    }
    return true;
}

} // namespace

QString payload_file_name(PayloadFile id)
{
    return payload_files.value(id);
}

QString work_path(PayloadFile id)
{
    // Without a work area the path would name a file in the root directory.
    if (!work_dir.isValid())
        return QString();
    return work_dir.path() + QLatin1Char('/') + payload_file_name(id);
}

bool extract_payload(const QList<PayloadFile> &ids, bool strict)
{
    if (!work_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << work_dir.errorString();
        return false;
    }
    bool all_copied = true;
    for (PayloadFile id : ids) {
        const QString name = payload_file_name(id);
        if (copy_resource(QStringLiteral(":resources/") + name, work_path(id))) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            all_copied = false;
        }
    }
    return strict ? all_copied : true;
}

qint64 payload_size(const QList<PayloadFile> &ids)
{
    qint64 size = 0;
    for (PayloadFile id : ids)
        size += QResource(QStringLiteral(":resources/") + payload_file_name(id)).uncompressedSize();
    return size;
}

QString tool_executable_path()
{
    if (!work_dir.isValid())
        return QString();
    return QStringLiteral("%1/%2").arg(work_dir.path(), payload_file_name(dfu_util_exe));
}

bool make_executable(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        qWarning() << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qDebug() << "Changing file permissions to make it executable:" << path;
    return file.setPermissions(file.permissions() | QFileDevice::ExeUser | QFileDevice::ExeGroup
                               | QFileDevice::ExeOther);
}

void remove_file_if_present(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        QFile::remove(path);
}

QString read_whole_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw QStringLiteral("Couldn't open file: %1").arg(path);
    return text_before_zero(file.readAll());
}

QString text_before_zero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}
