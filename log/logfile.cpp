#include "log/logfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <mutex>

namespace {

std::mutex file_mutex;
std::FILE *file = nullptr;
QString file_path;

const char *level_text(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug";
    case QtInfoMsg:
        return "Info";
    case QtWarningMsg:
        return "Warning";
    case QtCriticalMsg:
        return "Critical";
    case QtFatalMsg:
        return "Fatal";
    }
    return "?";
}

const QString prefix = QStringLiteral("velkora-upgrade-");

} // namespace

namespace LogFile {

QString defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/logs");
}

bool open(const QString &directory, int keep)
{
    close();
    QDir dir(directory);
    if (!dir.mkpath(QStringLiteral(".")))
        return false;
    // The names sort by time: the oldest go first.
    QStringList runs = dir.entryList({ prefix + QStringLiteral("*.log") }, QDir::Files, QDir::Name);
    while (!runs.isEmpty() && runs.size() >= keep) {
        dir.remove(runs.takeFirst());
    }
    const QString name = prefix
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))
        + QStringLiteral("-%1.log").arg(QCoreApplication::applicationPid());
    const QString path = dir.absoluteFilePath(name);
    std::FILE *opened = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!opened)
        return false;
    std::lock_guard<std::mutex> lock(file_mutex);
    file = opened;
    file_path = path;
    return true;
}

QString path()
{
    std::lock_guard<std::mutex> lock(file_mutex);
    return file_path;
}

void write(QtMsgType type, const QString &msg)
{
    // With the zone's offset, so that support can put it beside other clocks.
    // Written as +00:00 also for UTC, so that every line reads alike.
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const QString zone = QStringLiteral("%1%2:%3")
                             .arg(QLatin1Char(offset < 0 ? '-' : '+'))
                             .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
    const QByteArray line = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toUtf8()
        + zone.toUtf8() + ' ' + level_text(type)
        + ": "
        // A message of several lines continues indented, so that every line that begins at
        // the margin begins with its time.
        + QByteArray(msg.toUtf8()).replace('\n', "\n    ") + '\n';
    std::lock_guard<std::mutex> lock(file_mutex);
    if (!file)
        return;
    std::fwrite(line.constData(), 1, std::size_t(line.size()), file);
    // Kept on disk at once: the lines before a crash are the ones support needs.
    std::fflush(file);
}

void close()
{
    std::lock_guard<std::mutex> lock(file_mutex);
    if (file)
        std::fclose(file);
    file = nullptr;
    file_path.clear();
}

} // namespace LogFile
