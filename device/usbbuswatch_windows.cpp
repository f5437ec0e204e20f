#include "device/usbbuswatch.h"

#include <windows.h>

#include <dbt.h>

// Windows tells of devices coming and going by WM_DEVICECHANGE to a window that asked for it:
// a message-only window of this thread, whose messages Qt's event loop dispatches.
namespace {
// GUID_DEVINTERFACE_USB_DEVICE: every USB device, whatever its driver (or none).
const GUID usb_device_interface
    = { 0xA5DCBF10, 0x6530, 0x11D2, { 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED } };
const wchar_t window_class[] = L"VelkoraUsbBusWatch";

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM event, LPARAM data)
{
    if (message == WM_DEVICECHANGE
        && (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE)) {
        auto *watch = reinterpret_cast<UsbBusWatch *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (watch)
            QMetaObject::invokeMethod(watch, "changed", Qt::QueuedConnection);
        return TRUE;
    }
    return DefWindowProcW(window, message, event, data);
}

} // namespace

struct UsbBusWatch::Platform {
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;
};

UsbBusWatch::UsbBusWatch(QObject *parent) : QObject(parent), m_platform(new Platform)
{
    WNDCLASSEXW description = {};
    description.cbSize = sizeof description;
    description.lpfnWndProc = window_procedure;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = window_class;
    RegisterClassExW(&description); // fails harmlessly when a watch registered it before
    m_platform->window = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         description.hInstance, nullptr);
    if (!m_platform->window)
        return;
    SetWindowLongPtrW(m_platform->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = usb_device_interface;
    m_platform->notification
        = RegisterDeviceNotificationW(m_platform->window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

UsbBusWatch::~UsbBusWatch()
{
    if (m_platform->notification)
        UnregisterDeviceNotification(m_platform->notification);
    if (m_platform->window)
        DestroyWindow(m_platform->window);
}

bool UsbBusWatch::watching() const
{
    return m_platform->notification != nullptr;
}

// Windows has no tree of device nodes to stand in for.
void usb_bus_watch::set_root(const QString &) { }

QString usb_bus_watch::root()
{
    return QString();
}
