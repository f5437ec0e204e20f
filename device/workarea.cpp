#include "device/workarea.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>

const WorkDir work_dir;

QTemporaryDir &WorkDir::dir()
{
    static QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/upgrade_XXXXXX"));
    return directory;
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
