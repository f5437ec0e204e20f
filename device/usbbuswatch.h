#pragma once
// Tells at once when a USB device appears on or leaves the bus, so that a unit is listed the
// moment it is plugged in and its return after a restart is noticed without waiting for the
// next poll. Polling stays: where nothing can be watched, the watch simply never tells.

#include <QObject>
#include <QString>

#include <memory>

class UsbBusWatch : public QObject {
    Q_OBJECT
public:
    explicit UsbBusWatch(QObject *parent = nullptr);
    ~UsbBusWatch() override;
    // Whether anything is watched at all.
    bool watching() const;

signals:
    // A device appeared, went, or its node changed (its access rights, say); several changes in
    // a row may come as one.
    void changed();

private:
    struct Platform;
    std::unique_ptr<Platform> m_platform;
};

namespace usb_bus_watch {
// The tree watched in place of the system's (test builds).
void set_root(const QString &root);
QString root();
} // namespace usb_bus_watch
