/*
 * Keeps a note in the work area for as long as a unit is being written, so that a later start can
 * report a write that was cut short. WriteMarker's constructor makes the note and its destructor
 * removes it, so a note still there after its process ended means the destructor did not run.
 * remove_stale_work_areas gathers such notes through interrupted_writes before it deletes the
 * directory. The constructor and parse share one line format and must change together.
 */
#include "device/writemarker.h"

#include "device/workarea.h"
#include "device/workareaowner.h"

#include <QDir>
#include <QFile>
#include <QUrl>

namespace {

const char title[] = "velkora write";
const char name_prefix[] = "writing";

// One unit per port is written at a time: the port names the note.
QString marker_name(const QString &port_path)
{
    QString name = QLatin1String(name_prefix);
    // Hex keeps characters such as '/' out of the file name: port "1-2" gives "writing-312d32".
    if (!port_path.isEmpty())
        name += QLatin1Char('-') + QString::fromLatin1(port_path.toUtf8().toHex());
    return name;
}

// Serial numbers and ports are the device's words: kept to one line each.
QByteArray encoded(const QString &text)
{
    // A newline becomes %0A, so it cannot shift the lines that parse finds by position.
    return QUrl::toPercentEncoding(text);
}

QString decoded(const QByteArray &text)
{
    return QUrl::fromPercentEncoding(text);
}

InterruptedWrite parse(const QByteArray &bytes, qint64 pid, bool *ok)
{
    InterruptedWrite write;
    write.pid = pid;
    // The closing newline yields a fifth, empty element, hence "at least 4"; empty input yields
    // one element and is refused.
    const QList<QByteArray> lines = bytes.split('\n');
    *ok = lines.size() >= 4 && lines.at(0) == title && lines.at(1).startsWith("serial ")
        && lines.at(2).startsWith("port ") && lines.at(3).startsWith("started ");
    if (!*ok)
        return write;
    write.serial = decoded(lines.at(1).mid(7));
    write.port_path = decoded(lines.at(2).mid(5));
    // An unreadable time does not reject the note: started stays invalid and text() says so.
    write.started = QDateTime::fromString(QString::fromLatin1(lines.at(3).mid(8)), Qt::ISODate);
    return write;
}

// What the device named itself reaches a terminal: its control characters are shown, not sent.
QString shown(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        // An escape character, for example, comes out as the four characters \x1b.
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace

QString InterruptedWrite::text() const
{
    const QString serial_text = serial.isEmpty() ? QStringLiteral("unknown")
                                                 : QStringLiteral("\"%1\"").arg(shown(serial));
    const QString port_text = port_path.isEmpty() ? QStringLiteral("unknown") : shown(port_path);
    const QString time_text = started.isValid() ? started.toLocalTime().toString(Qt::ISODate)
                                                : QStringLiteral("at an unknown time");
    return QStringLiteral("the write of the unit with serial %1 at port %2, started %3, was "
                          "interrupted: the program (process %4) ended during it. The unit's "
                          "firmware was not checked and may be incomplete: upgrade it again")
        .arg(serial_text, port_text, time_text)
        .arg(pid);
}

WriteMarker::WriteMarker(const QString &serial, const QString &port_path)
{
    if (!work_dir.isValid())
        return;
    const QString path = work_dir.path() + QLatin1Char('/') + marker_name(port_path);
    // create_own_file fails on an existing name, so an earlier note for this port has to go first.
    QFile::remove(path);
    const QByteArray contents = QByteArray(title) + "\nserial " + encoded(serial) + "\nport "
        + encoded(port_path) + "\nstarted "
        + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + '\n';
    if (work_area_owner::create_own_file(path, contents))
        m_path = path;
}

WriteMarker::~WriteMarker()
{
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

QList<InterruptedWrite> interrupted_writes(const QString &work_area, qint64 pid)
{
    QList<InterruptedWrite> writes;
    const QStringList names = QDir(work_area).entryList(
        { QLatin1String(name_prefix) + QLatin1Char('*') }, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        bool ok = false;
        const InterruptedWrite write = parse(
            work_area_owner::read_own_file(work_area + QLatin1Char('/') + name, 4096), pid, &ok);
        // Files that are unreadable or in another format are passed over without a message.
        if (ok)
            writes << write;
    }
    return writes;
}
