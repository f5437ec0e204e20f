/*
 * Finds a bootloader's port by scanning the device directories under a sysfs root and comparing
 * their attribute files. port_of searches the root that set_root last named, while bootloaders_at
 * takes any root.
 */
#include "device/usbports.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

QString sysfs_root = QStringLiteral("/sys/bus/usb/devices");

// One of sysfs's attribute files, which hold a short line.
QString attribute(const QString &directory, const char *name)
{
    QFile file(directory + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The value ends with a line feed, which must go before it is compared or converted.
    return QString::fromLatin1(file.read(64)).trimmed();
}

} // namespace

namespace usb_ports {

QStringList bootloaders_at(const QString &root, int devnum)
{
    // Devices only: root hubs are "usbN", interfaces carry a ':'.
    static const QRegularExpression port_form(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
    QStringList ports;
    if (devnum < 0)
        return ports;
    const QDir dir(root);
    // Sysfs lists devices as links to directories, which QDir::Dirs includes; adding NoSymLinks
    // would find none.
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!port_form.match(name).hasMatch())
            continue;
        const QString device = dir.filePath(name);
        bool number = false;
        // An unreadable devnum converts to 0, so number is checked too; otherwise it would match
        // address 0.
        if (attribute(device, "devnum").toInt(&number) != devnum || !number)
            continue;
        if (attribute(device, "idVendor").compare(QLatin1String("0483"), Qt::CaseInsensitive) == 0
            && attribute(device, "idProduct").compare(QLatin1String("df11"), Qt::CaseInsensitive)
                == 0)
            ports << name;
    }
    return ports;
}

QString port_of(int devnum)
{
    const QStringList ports = bootloaders_at(sysfs_root, devnum);
    // If 1-2.1 and 2-1 both hold address 5, the result is empty rather than a guess.
    return ports.size() == 1 ? ports.first() : QString();
}

QString root()
{
    return sysfs_root;
}

void set_root(const QString &root)
{
    sysfs_root = root;
}

} // namespace usb_ports
