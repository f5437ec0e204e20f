#pragma once
// Exchanges the simulated device for another one while the worker polls it.

#include "device/simulator.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>

// Gives the simulated device another product's OTP image and a new serial number. Each file is
// swapped in with one rename, so that a listing running meanwhile never sees a torn state.
inline bool exchange_simulated_device(const QString &state_dir, const QString &otp_image,
                                      const QByteArray &serial)
{
    const QDir state(state_dir);
    const QString otp_new = state.filePath(QStringLiteral("otp.new"));
    const QString serial_new = state.filePath(QStringLiteral("serial.new"));
    QFile::remove(otp_new);
    if (!QFile::copy(simulator::simulator_directory() + QStringLiteral("/images/") + otp_image
                         + QStringLiteral(".bin"),
                     otp_new))
        return false;
    QFile file(serial_new);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(serial + '\n') < 0)
        return false;
    file.close();
    return std::rename(QFile::encodeName(otp_new).constData(),
                       QFile::encodeName(state.filePath(QStringLiteral("otp.bin"))).constData())
        == 0
        && std::rename(QFile::encodeName(serial_new).constData(),
                       QFile::encodeName(state.filePath(QStringLiteral("serial"))).constData())
        == 0;
}
