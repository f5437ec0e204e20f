/*
 * Reads and writes whole fixture files and runs the firmware image generator, reporting failure
 * through the return value alone.
 */
#include "support/files.h"

#include <QFile>
#include <QProcess>

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

bool make_fw_image(const QStringList &arguments)
{
    QProcess generator;
    generator.start(QStringLiteral(TEST_MAKE_FW_IMAGE), arguments);
    // waitForFinished() is also false when the generator could not be started or runs longer than
    // 30 seconds.
    return generator.waitForFinished(30000) && generator.exitStatus() == QProcess::NormalExit
        && generator.exitCode() == 0;
}
