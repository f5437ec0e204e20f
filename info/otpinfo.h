#pragma once
// The OTP information record that names the device's product.

#include "info/productcatalogue.h"

#include <QByteArray>
#include <QString>

struct OtpInfo {
    ProductInfo product;
    QByteArray extra = QByteArray(8, '\0');
    bool valid = false;
    bool blank = false;

    QString text() const;
};

OtpInfo parse_otp_info(const QByteArray &block);
OtpInfo read_otp_info(const QString &path);
