/*
 * Builds the arguments for flash reads and writes, runs them through run_tool and checks a written
 * image by reading it back. The overloads taking a serial wrap it in a DeviceSelection and forward
 * to the ones that do the work. Verification chains the other helpers: the image's size sets how
 * much is read, and the two files are then compared byte by byte.
 */
#include "device/memoryoperations.h"

#include "device/toolrunner.h"
#include "device/workarea.h"

#include <QFile>

#include <limits>

int upload_fw(const QString &target_path, int length, const QString &serial)
{
    // The empty port path means any port; with an empty serial as well, no device filter is passed
    // at all.
    return upload_fw(target_path, length, DeviceSelection { QString(), serial });
}

int download_fw(const QString &image_path, const QString &serial)
{
    return download_fw(image_path, DeviceSelection { QString(), serial });
}

bool verify_fw(const QString &image_path, const QString &read_back_path, const QString &serial)
{
    return verify_fw(image_path, read_back_path, DeviceSelection { QString(), serial });
}

ToolResult read_flash(const QString &target_path, int length, const DeviceSelection &device,
                      const ToolProgress::Report &progress)
{
    // A stale read-back must never be compared after a failed read.
    remove_file_if_present(target_path);
    // A length of 2048 gives "-s 0x08000000:2048 -U" and the path, with the device filter after
    // them.
    const QStringList extra = { QStringLiteral("-s"), QStringLiteral("0x08000000:%1").arg(length),
                                QStringLiteral("-U"), target_path };
    return run_tool(cmd_upload_fw, extra + device.arguments(), progress);
}

ToolResult write_flash(const QString &image_path, const DeviceSelection &device,
                       const ToolProgress::Report &progress)
{
    // The image follows "-D" at the end of the fixed arguments; the filter comes after it.
    return run_tool(cmd_download_fw, QStringList { image_path } + device.arguments(), progress);
}

int upload_fw(const QString &target_path, int length, const DeviceSelection &device,
              const ToolProgress::Report &progress)
{
    return read_flash(target_path, length, device, progress).exit_code;
}

int download_fw(const QString &image_path, const DeviceSelection &device,
                const ToolProgress::Report &progress)
{
    return write_flash(image_path, device, progress).exit_code;
}

int file_size(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Images are far below 2 GiB; anything larger is reported as unreadable.
    const qint64 size = file.size();
    // An empty file gives 0, so callers that need content must test for <= 0, not just -1.
    return size > std::numeric_limits<int>::max() ? -1 : int(size);
}

bool same_file_content(const QString &a, const QString &b)
{
    const int size_a = file_size(a);
    // Two empty files do not count as equal, and an unreadable second file gives -1, which never
    // matches a positive size.
    if (size_a <= 0 || file_size(b) != size_a)
        return false;
    QFile file_a(a);
    QFile file_b(b);
    if (!file_a.open(QIODevice::ReadOnly) || !file_b.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes_a = file_a.readAll();
    const QByteArray bytes_b = file_b.readAll();
    // Compares what was actually read, so a file that came up short after the size check still
    // fails.
    return bytes_a.size() == bytes_b.size() && bytes_a == bytes_b;
}

bool verify_fw(const QString &image_path, const QString &read_back_path,
               const DeviceSelection &device, const ToolProgress::Report &progress)
{
    const int length = file_size(image_path);
    if (length <= 0)
        return false;
    // Any non-zero exit code, including the -1 of a run that never started, fails the check before
    // files are compared.
    if (upload_fw(read_back_path, length, device, progress) != 0)
        return false;
    return same_file_content(image_path, read_back_path);
}
