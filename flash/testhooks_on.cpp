/*
 * Turns environment variables into overrides: install_test_hooks() changes settings shared by the
 * whole process, while apply_tool_test_hooks() changes the waits of the one DfuTool it is given.
 */
#include "flash/testhooks.h"
#include "startup/testhooks.h"

#include "device/dfutool.h"
#include "device/usbports.h"
#include "records/recordfile.h"
#include "records/recordsender.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <unistd.h>

namespace {

QByteArray full_disk_marker;

// ENOSPC, as a full file system gives it, while the marker file exists.
ssize_t write_unless_full(int fd, const void *data, size_t size)
{
    // Looked up again at each write, so a test can fill the disk and free it during one run.
    if (::access(full_disk_marker.constData(), F_OK) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}

} // namespace

void install_test_hooks()
{
    install_lock_test_hook();
    const QString usb_sysfs = qEnvironmentVariable("VELKORA_TEST_USB_SYSFS");
    if (!usb_sysfs.isEmpty())
        usb_ports::set_root(usb_sysfs);
    full_disk_marker = qgetenv("VELKORA_TEST_DISK_FULL_WHILE");
    if (!full_disk_marker.isEmpty())
        RecordFile::system_calls.write = write_unless_full;
    // An unset variable reads as 0.
    RecordSender::send_delay_ms = qEnvironmentVariableIntValue("VELKORA_RECORD_DB_SEND_DELAY_MS");
}

void apply_tool_test_hooks(DfuTool &tool)
{
    const QStringList waits = qEnvironmentVariable("VELKORA_TEST_TOOL_WAITS_MS").split(',');
    // All four waits or none: an unset variable splits into one empty string, and the tool keeps
    // its own waits.
    if (waits.size() != 4)
        return;
    tool.set_timeout_ms(waits.at(0).toInt());
    tool.set_second_waits_ms(waits.at(1).toInt(), waits.at(2).toInt());
    tool.set_write_limit_ms(waits.at(3).toInt());
}
