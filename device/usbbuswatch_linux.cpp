#include "device/usbbuswatch.h"

#include "threads/qthandover.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileSystemWatcher>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>

// The device nodes libusb opens: one folder per bus, one node per device, made and removed by
// the kernel and udev (which also sets their access rights). inotify, through Qt, tells of
// each. The watch has a thread of its own, so that it tells also while the thread that asked
// is blocked in a wait or a tool run.
namespace {
QString bus_root = QStringLiteral("/dev/bus/usb");

// The root and every bus folder under it; a bus that appears later is added when the root
// changes.
void watch_buses(QFileSystemWatcher &watcher)
{
    QStringList paths { bus_root };
    const QDir root(bus_root);
    for (const QString &bus : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        paths << root.filePath(bus);
    const QStringList watched = watcher.directories();
    for (const QString &path : paths)
        if (!watched.contains(path))
            watcher.addPath(path);
}

} // namespace

struct UsbBusWatch::Platform {
    QThread thread;
    std::atomic<bool> watching { false };
};

UsbBusWatch::UsbBusWatch(QObject *parent) : QObject(parent), m_platform(new Platform)
{
    QThread &thread = m_platform->thread;
    thread.setObjectName(QStringLiteral("usb bus watch"));
    const auto ready = std::make_shared<QSemaphore>();
    // Runs in the watch's thread, before its event loop.
    connect(
        &thread, &QThread::started, &thread,
        [this, &thread, ready] {
            auto *watcher = new QFileSystemWatcher;
            watch_buses(*watcher);
            m_platform->watching = !watcher->directories().isEmpty();
            connect(watcher, &QFileSystemWatcher::directoryChanged, watcher,
                    [this, watcher](const QString &path) {
                        if (path == bus_root)
                            watch_buses(*watcher);
                        emit changed();
                    });
            connect(
                &thread, &QThread::finished, watcher, [watcher] { delete watcher; },
                Qt::DirectConnection);
            ready->release();
        },
        Qt::DirectConnection);
    thread.start();
    // What is plugged in after the constructor returns is told.
    ready->tryAcquire(1, 2000);
}

UsbBusWatch::~UsbBusWatch()
{
    m_platform->thread.quit();
    if (m_platform->thread.wait(QDeadlineTimer(2000)))
        joined_thread(&m_platform->thread);
}

bool UsbBusWatch::watching() const
{
    return m_platform->watching;
}

void usb_bus_watch::set_root(const QString &root)
{
    bus_root = root;
}

QString usb_bus_watch::root()
{
    return bus_root;
}
