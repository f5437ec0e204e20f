#pragma once
// The firmware information block of a flash image, and what is known about a device.

#include "device/deviceselection.h"
#include "info/otpinfo.h"
#include "info/productcatalogue.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QPair>
#include <QString>

struct FwInfo {
    ProductInfo product;
    QString name;
    QString revision;
    QList<QPair<QString, QString>> details;
    bool valid = false;

    QString text() const;
};

struct DeviceInfo {
    bool valid = false;
    QString FW_revision;
    OtpInfo otp;
    FwInfo fw;
    quint8 device_type = 0;

    QString text() const;
};

QString read_text_field(const QByteArray &data, int offset);
FwInfo parse_fw_info(const QByteArray &data);
FwInfo read_fw_info(const QString &path);
// Reads the device's firmware information block into the work area and parses it; the empty
// record when the read fails. It lives here rather than with the memory operations so that
// the device layer needs nothing of this one.
FwInfo upload_fw_info();
// The same into the given file, from the device the selection names.
FwInfo upload_fw_info(const QString &path, const DeviceSelection &device);
FwInfo read_desired_fw_info();
// The embedded image's record, read on first use and cached, also when reading fails.
const FwInfo &desired_fw_info();

// Writes the text form unquoted.
QDebug operator<<(QDebug debug, const FwInfo &info);
QDebug operator<<(QDebug debug, const DeviceInfo &info);
