#include "reports/recordreport.h"

#include "records/pgconnection.h"
#include "records/recordschema.h"

namespace {

constexpr int connect_ms = 10000;
constexpr int query_ms = PgConnection::statement_timeout_ms + 5000;

const QByteArray yield_rows = QByteArrayLiteral(
    "SELECT station, day::text, units, passed, already_current, failed, interrupted,"
    " coalesce(to_char(100 * yield, 'FM990.0') || '%', '-')"
    " FROM velkora.daily_yield WHERE $1::date IS NULL OR day >= $1::date"
    " ORDER BY station, day");

const QByteArray history_rows = QByteArrayLiteral(
    "SELECT coalesce(to_char(start_time, 'YYYY-MM-DD HH24:MI:SS'), '-'),"
    " coalesce(to_char(extract(epoch FROM end_time - start_time), 'FM999990.000') || ' s', '-'),"
    " station,"
    " coalesce(record->>'port', ''), result, outcome,"
    " concat_ws(' -> ', nullif(record->>'revision_before', ''),"
    "  nullif(record->>'revision_after', '')),"
    " coalesce(record->>'reason', '')"
    " FROM velkora.units WHERE serial = $1"
    " ORDER BY start_time NULLS FIRST, end_time, received");

// Connects and asks; an empty table (no station has written yet) gives no rows.
bool ask(const QString &url, const QByteArray &sql, const QList<QByteArray> &parameters,
         QList<QStringList> *rows, QString *error)
{
    PgConnection connection;
    QString reason;
    if (!connection.open(url, QDeadlineTimer(connect_ms), {}, &reason)) {
        *error = QStringLiteral("cannot reach the record database: %1").arg(reason);
        return false;
    }
    const bool has_table = record_schema::exists(connection, QDeadlineTimer(query_ms), &reason);
    if (!has_table && !reason.isEmpty()) {
        *error = QStringLiteral("cannot ask the record database: %1").arg(reason);
        return false;
    }
    if (!has_table)
        return true;
    const PgConnection::Result result
        = connection.exec(sql, parameters, QDeadlineTimer(query_ms), {});
    if (!result.ok) {
        *error = QStringLiteral("cannot ask the record database: %1").arg(result.error);
        return false;
    }
    *rows = result.rows;
    return true;
}

} // namespace

namespace record_report {

QString escaped(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f
            || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

QString aligned_table(const QStringList &header, const QList<QStringList> &rows,
                      const QStringList &right_aligned)
{
    QVector<int> widths(header.size());
    for (const QStringList &row : QList<QStringList> { header } + rows) {
        for (int column = 0; column < header.size(); ++column)
            widths[column] = qMax(widths[column], int(escaped(row.value(column)).size()));
    }
    QString text;
    for (const QStringList &row : QList<QStringList> { header } + rows) {
        QStringList cells;
        for (int column = 0; column < header.size(); ++column) {
            const QString cell = escaped(row.value(column));
            if (right_aligned.contains(header.at(column)))
                cells << cell.rightJustified(widths[column]);
            else if (column + 1 < header.size())
                cells << cell.leftJustified(widths[column]);
            else
                cells << cell;
        }
        QString line = cells.join(QStringLiteral("  "));
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        text += line + QLatin1Char('\n');
    }
    return text;
}

bool daily_yield(const QString &url, const QDate &since, QString *text, QString *error)
{
    QList<QStringList> rows;
    const QByteArray from = since.isValid() ? since.toString(Qt::ISODate).toLatin1() : QByteArray();
    if (!ask(url, yield_rows, { from }, &rows, error))
        return false;
    if (rows.isEmpty()) {
        *text = since.isValid()
            ? QStringLiteral("no units recorded since %1\n").arg(since.toString(Qt::ISODate))
            : QStringLiteral("no units recorded\n");
        return true;
    }
    const QStringList header = { QStringLiteral("station"),         QStringLiteral("day"),
                                 QStringLiteral("units"),           QStringLiteral("passed"),
                                 QStringLiteral("already_current"), QStringLiteral("failed"),
                                 QStringLiteral("interrupted"),     QStringLiteral("yield") };
    *text = aligned_table(header, rows, header.mid(2));
    return true;
}

bool unit_history(const QString &url, const QString &serial, QString *text, QString *error)
{
    QList<QStringList> rows;
    if (!ask(url, history_rows, { serial.toUtf8() }, &rows, error))
        return false;
    if (rows.isEmpty()) {
        *text = QStringLiteral("no records of serial %1\n").arg(escaped(serial));
        return true;
    }
    const QStringList header
        = { QStringLiteral("start"),    QStringLiteral("duration"), QStringLiteral("station"),
            QStringLiteral("port"),     QStringLiteral("result"),   QStringLiteral("outcome"),
            QStringLiteral("firmware"), QStringLiteral("reason") };
    *text = aligned_table(header, rows, { QStringLiteral("duration") });
    return true;
}

} // namespace record_report
