// The device installer lists every present USB device with its hardware ids (a list of strings)
// and the service bound to it; the bootloader is the one whose ids start with ours.
#include "device/driverquery.h"

#include "device/driverstep.h"

#include <QDir>

#include <windows.h>

#include <setupapi.h>

namespace driver_query {

namespace {

QString device_property(HDEVINFO devices, SP_DEVINFO_DATA *device, DWORD property)
{
    wchar_t buffer[2048] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(devices, device, property, &type,
                                           reinterpret_cast<BYTE *>(buffer),
                                           sizeof(buffer) - sizeof(wchar_t), nullptr))
        return QString();
    // A list of strings ends with an empty one: the ids are joined by line feeds.
    QStringList strings;
    for (const wchar_t *p = buffer; *p; p += wcslen(p) + 1)
        strings << QString::fromWCharArray(p);
    return strings.join(QLatin1Char('\n'));
}

bool is_bootloader(const QString &hardware_ids)
{
    const QString ours = QLatin1String(driver_step::hardware_id);
    for (const QString &id : hardware_ids.split(QLatin1Char('\n'))) {
        if (id.startsWith(ours, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

DriverBinding bootloader_binding()
{
    DriverBinding binding;
    binding.holder = DriverHolder::not_listed;
    HDEVINFO devices
        = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return binding;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof(device);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        if (!is_bootloader(device_property(devices, &device, SPDRP_HARDWAREID)))
            continue;
        binding.service = device_property(devices, &device, SPDRP_SERVICE);
        binding.holder = driver_step::holder_of(binding.service);
        break;
    }
    SetupDiDestroyDeviceInfoList(devices);
    return binding;
}

QString pnputil_program()
{
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return QString();
    return QDir::toNativeSeparators(QString::fromWCharArray(buffer, int(length))
                                    + QStringLiteral("/pnputil.exe"));
}

} // namespace driver_query
