/*
 * Answers questions about the recorded attempts in the table velkora.units and renders the answers
 * as aligned text, CSV or JSON lines. A grouping and a selection become SQL with fixed expressions
 * and bound parameters; the rows come back as groups with their counts, which the rendering
 * functions turn into text without touching the database again. Each public question opens its own
 * connection through Asking, which has to be opened before it is asked. A false return means a
 * database error, told in the error string; a missing table is no error and gives an empty answer.
 * Control characters in recorded text are escaped on the way out.
 */
#include "reports/recordreport.h"

#include "records/pgconnection.h"
#include "records/recordschema.h"
#include "records/unitrecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

constexpr int connect_ms = 10000;
// The wait on this side is 5 s longer than the statement timeout of PgConnection, which leaves
// room for an answer or an error that comes right at that limit.
constexpr int query_ms = PgConnection::statement_timeout_ms + 5000;
// Records per page of an export: a database of millions is never held in memory at once.
constexpr int export_page = 2000;

// The expression of each grouping, from a fixed list: nothing the user typed becomes SQL.
// Days and hours are those of the session's time zone (PGTZ).
QByteArray key_expression(const QString &key)
{
    // The answers of separate statements are matched by the text of these keys, so a grouping must
    // use the same expression in each of them. The coalesce puts records that lack the value into
    // one group with an empty key.
    if (key == QLatin1String("station"))
        return QByteArrayLiteral("station");
    if (key == QLatin1String("day"))
        return QByteArrayLiteral("coalesce(end_time::date::text, '')");
    if (key == QLatin1String("work-order"))
        return QByteArrayLiteral("coalesce(record->>'work_order', '')");
    if (key == QLatin1String("lot"))
        return QByteArrayLiteral("coalesce(record->>'lot', '')");
    if (key == QLatin1String("operator"))
        return QByteArrayLiteral("coalesce(record->>'operator', '')");
    if (key == QLatin1String("hour"))
        return QByteArrayLiteral("coalesce(to_char(end_time, 'HH24'), '')");
    // Q_UNREACHABLE tells the compiler that control never gets here, so a grouping name has to be
    // checked before it reaches a query. A new grouping needs its branch above.
    Q_UNREACHABLE();
    return QByteArray();
}

// The selection as $1 ... $6; an empty one is NULL, which selects all.
const QByteArray selected
    = QByteArrayLiteral(" WHERE ($1::text IS NULL OR station = $1)"
                        " AND ($2::text IS NULL OR record->>'work_order' = $2)"
                        " AND ($3::text IS NULL OR record->>'lot' = $3)"
                        " AND ($4::text IS NULL OR record->>'operator' = $4)"
                        " AND ($5::date IS NULL OR end_time::date >= $5::date)"
                        " AND ($6::date IS NULL OR end_time::date <= $6::date)");

// The order of the list is the numbering of the parameters in the selection, so the two change
// together. Both days are inclusive: with until 2024-03-05, a record that ended at 23:59 on that
// day is still selected. Once either day is given, a record without an end time drops out, because
// its comparison is NULL.
QList<QByteArray> selection_parameters(const record_report::Selection &selection)
{
    const auto text
        = [](const QString &value) { return value.isEmpty() ? QByteArray() : value.toUtf8(); };
    // An invalid date has to go as NULL: the cast to date in the selection would fail on an empty
    // string.
    const auto day = [](const QDate &value) {
        return value.isValid() ? value.toString(Qt::ISODate).toLatin1() : QByteArray();
    };
    return { text(selection.station),       text(selection.work_order), text(selection.lot),
             text(selection.operator_name), day(selection.since),       day(selection.until) };
}

// One connection for one question; without the table (no station has written yet) there is
// nothing to ask and every answer is empty.
class Asking {
public:
    bool open(const QString &url, QString *error)
    {
        QString reason;
        if (!m_connection.open(url, QDeadlineTimer(connect_ms), {}, &reason)) {
            *error = QStringLiteral("cannot reach the record database: %1").arg(reason);
            return false;
        }
        // A false answer has two meanings, told apart by the reason: with text in it the question
        // failed, without it the table is just not there and the connection counts as open.
        m_has_table = record_schema::exists(m_connection, QDeadlineTimer(query_ms), &reason);
        if (!m_has_table && !reason.isEmpty()) {
            *error = QStringLiteral("cannot ask the record database: %1").arg(reason);
            return false;
        }
        return true;
    }
    bool ask(const QByteArray &sql, const QList<QByteArray> &parameters, QList<QStringList> *rows,
             QString *error)
    {
        rows->clear();
        // Without the table no statement is sent. Even a count without GROUP BY, which otherwise
        // gives one row, then gives none, so callers must cope with a missing row.
        if (!m_has_table)
            return true;
        const PgConnection::Result result
            = m_connection.exec(sql, parameters, QDeadlineTimer(query_ms), {});
        if (!result.ok) {
            *error = QStringLiteral("cannot ask the record database: %1").arg(result.error);
            return false;
        }
        *rows = result.rows;
        return true;
    }

private:
    PgConnection m_connection;
    // Set by open(); while it is false, ask() succeeds with no rows.
    bool m_has_table = false;
};

// Rounded to one decimal: 2 of 3 gives 666.7, rounded to 667, so 66.7. With nothing to divide by
// the result is -1, outside the range of a percentage, and the renderers test for a negative value
// to show that there is no yield.
double percent(qint64 part, qint64 whole)
{
    if (whole == 0)
        return -1;
    return std::round(1000.0 * double(part) / double(whole)) / 10.0;
}

// The units of each group: a serial number with its product, the product of attempts that did
// not learn it (the OTP read failed) taken from the serial's other attempts; a record without a
// serial number is a unit of its own. Attempts in the order they ended.
QByteArray units_sql(const QStringList &by)
{
    // The keys get the aliases k0, k1 and so on in the first stage, and the later stages refer to
    // them by alias. Each piece ends with a comma and a space, so that with no grouping it
    // vanishes without leaving a stray comma; the final GROUP BY chops the last two characters
    // off.
    QByteArray keys;
    QByteArray aliases;
    for (int key = 0; key < by.size(); ++key) {
        keys += key_expression(by.at(key)) + " AS k" + QByteArray::number(key) + ", ";
        aliases += "k" + QByteArray::number(key) + ", ";
    }
    // The type -1 becomes NULL so that max() passes over it. If a serial has one attempt with type
    // -1 and one with type 3, both become the unit "3 <serial>" and are counted once.
    const QByteArray product = "nullif(record->>'otp_product_type', '-1')";
    // Attempts outside this condition still make a unit count as a unit, but they are neither its
    // first nor its last result.
    const QByteArray judged = "result IN ('PASS', 'FAIL') AND outcome <> 'interrupted'";
    // Three stages: name the unit of each attempt, reduce each unit to its first and last judged
    // result, then count units. A unit without a judged attempt has NULL for both results, so
    // count(first_result) leaves it out. Units are formed within a group: one that failed on
    // Monday and passed on Tuesday is, by day, a failed unit of Monday and a first pass of
    // Tuesday, so units summed over groups can exceed the ungrouped number. The product is learned
    // from the selected attempts, since the WHERE applies before the window.
    return "WITH attempts AS (SELECT " + keys
        + "CASE WHEN serial IN ('', 'UNKNOWN') THEN 'record ' || record_id::text"
          " ELSE coalesce("
        + product + ", max(" + product
        + ") OVER (PARTITION BY serial), '') || ' ' || serial END AS unit,"
          " result, outcome, end_time, received FROM velkora.units"
        + selected + "), judged AS (SELECT " + aliases
        + "unit, (array_agg(result ORDER BY end_time, received) FILTER (WHERE " + judged
        + "))[1] AS first_result, (array_agg(result ORDER BY end_time DESC, received DESC)"
          " FILTER (WHERE "
        + judged + "))[1] AS last_result FROM attempts GROUP BY " + aliases + "unit) SELECT "
        + aliases
        + "count(*), count(first_result), count(*) FILTER (WHERE first_result = 'PASS'),"
          " count(*) FILTER (WHERE last_result = 'PASS') FROM judged"
        + (by.isEmpty() ? QByteArray() : " GROUP BY " + aliases.chopped(2));
}

// Fills in the unit counts of groups that already exist; it adds none. The leading columns of a
// row are its keys and the four after them the counts, in the order units_sql() selects them.
bool ask_units(Asking &asking, const QStringList &by, const record_report::Selection &selection,
               QList<record_report::Group> *groups, QString *error)
{
    QList<QStringList> rows;
    if (!asking.ask(units_sql(by), selection_parameters(selection), &rows, error))
        return false;
    QMap<QStringList, QStringList> by_keys;
    for (const QStringList &row : qAsConst(rows))
        by_keys.insert(row.mid(0, by.size()), row.mid(by.size()));
    for (record_report::Group &group : *groups) {
        // A group without a matching row gets an empty list, whose missing values convert to 0.
        const QStringList counted = by_keys.value(group.keys);
        group.counts.units = counted.value(0).toLongLong();
        group.counts.judged_units = counted.value(1).toLongLong();
        group.counts.first_passed = counted.value(2).toLongLong();
        group.counts.finally_passed = counted.value(3).toLongLong();
    }
    return true;
}

// The median of each phase's seconds per group; a value that is no number (a record of no
// station of ours) is passed over rather than failing the question.
bool ask_phase_medians(Asking &asking, const QStringList &by,
                       const record_report::Selection &selection,
                       QList<record_report::Group> *groups, QString *error)
{
    QByteArray keys;
    QByteArray positions;
    for (int key = 0; key < by.size(); ++key) {
        keys += key_expression(by.at(key)) + ", ";
        positions += (key > 0 ? ", " : "") + QByteArray::number(key + 1);
    }
    // One column per phase, in the order of phase_names(), which the reading loop below relies on.
    // The names are pasted into the SQL, so they must stay plain words without quotes. The CASE
    // gives NULL for a missing or non-numeric value, which percentile_cont ignores; between two
    // middle values it interpolates, so 1.0 and 2.0 give 1.5.
    QByteArray medians;
    for (const QString &phase : UnitRecord::phase_names()) {
        const QByteArray value = "record->'phase_s'->'" + phase.toLatin1() + "'";
        medians += QByteArray(medians.isEmpty() ? "" : ", ")
            + "percentile_cont(0.5) WITHIN GROUP (ORDER BY CASE WHEN jsonb_typeof(" + value
            + ") = 'number' THEN (" + value + ")::text::float8 END)";
    }
    const QByteArray sql = "SELECT " + keys + medians + " FROM velkora.units" + selected
        + (by.isEmpty() ? QByteArray() : " GROUP BY " + positions);
    QList<QStringList> rows;
    if (!asking.ask(sql, selection_parameters(selection), &rows, error))
        return false;
    QMap<QStringList, QStringList> by_keys;
    for (const QStringList &row : qAsConst(rows))
        by_keys.insert(row.mid(0, by.size()), row.mid(by.size()));
    for (record_report::Group &group : *groups) {
        const QStringList values = by_keys.value(group.keys);
        for (int phase = 0; phase < UnitRecord::phase_names().size(); ++phase) {
            bool number = false;
            const double seconds = values.value(phase).toDouble(&number);
            // The median of a group without a usable time is NULL and does not parse as a number.
            // The phase is then left out of the map, so that it is not taken for a phase of 0 s.
            if (number)
                group.counts.median_phase_s.insert(UnitRecord::phase_names().at(phase),
                                                   std::round(seconds * 10.0) / 10.0);
        }
    }
    return true;
}

// Builds the groups from one row per key, outcome and result, then has the unit counts and the
// medians filled in. This statement has to come first, because the other two look up groups that
// are already in the list.
bool ask_groups(Asking &asking, const QStringList &by, const record_report::Selection &selection,
                QList<record_report::Group> *groups, QString *error)
{
    QByteArray keys;
    for (const QString &key : by)
        keys += key_expression(key) + ", ";
    QByteArray positions;
    // The positions run over the keys plus outcome and result: grouping by two keys gives "1, 2,
    // 3, 4". The count is the column after them and is not grouped.
    for (int column = 1; column <= by.size() + 2; ++column)
        positions += (column > 1 ? ", " : "") + QByteArray::number(column);
    const QByteArray sql = "SELECT " + keys + "outcome, result, count(*) FROM velkora.units"
        + selected + " GROUP BY " + positions + " ORDER BY " + positions;
    QList<QStringList> rows;
    if (!asking.ask(sql, selection_parameters(selection), &rows, error))
        return false;
    groups->clear();
    for (const QStringList &row : qAsConst(rows)) {
        const QStringList values = row.mid(0, by.size());
        // Comparing with the last group is enough because the rows are ordered by their keys
        // first, so those of one group are adjacent. Without the ORDER BY a key could show up as
        // several groups.
        if (groups->isEmpty() || groups->constLast().keys != values)
            groups->append({ values, {} });
        groups->last().counts.add(row.value(by.size()), row.value(by.size() + 1),
                                  row.value(by.size() + 2).toLongLong());
    }
    return ask_units(asking, by, selection, groups, error)
        && ask_phase_medians(asking, by, selection, groups, error);
}

// A field of a record as text: numbers as JSON writes them, nothing for a missing field.
QString field_text(const QJsonValue &value)
{
    // Null and missing both come out empty. Nested arrays and objects stay compact JSON, so they
    // fit in one cell.
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
    case QJsonValue::Bool:
        return value.toVariant().toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
        return QString();
    }
}

// Cells are escaped before csv_line() quotes them: a line feed inside a reason becomes \x0a, and
// the record stays on one physical line for tools that read by line.
QString csv_text(const QStringList &header, const QList<QStringList> &rows)
{
    QByteArray text = csv_line(header);
    for (const QStringList &row : rows) {
        QStringList cells;
        for (const QString &cell : row)
            cells << record_report::escaped(cell);
        text += csv_line(cells);
    }
    return QString::fromUtf8(text);
}

QString column_name(const QString &key)
{
    return QString(key).replace(QLatin1Char('-'), QLatin1Char('_'));
}

// One line per record: when and where, which attempt, how it ended and why.
QString history_lines(const QList<QJsonObject> &records)
{
    const QStringList header
        = { QStringLiteral("end"),       QStringLiteral("station"), QStringLiteral("slot"),
            QStringLiteral("attempt"),   QStringLiteral("result"),  QStringLiteral("outcome"),
            QStringLiteral("revisions"), QStringLiteral("seconds"), QStringLiteral("reason") };
    QList<QStringList> rows;
    for (const QJsonObject &record : records) {
        const auto value
            = [&record](const char *name) { return field_text(record.value(QLatin1String(name))); };
        const auto revision = [&value](const char *name) {
            return value(name).isEmpty() ? QStringLiteral("-") : value(name);
        };
        // The cells follow the order of the header above. A record without a slot shows its port
        // path, one without an attempt number counts as attempt 1, and an unknown revision shows
        // as a dash, as in "- -> B".
        rows << QStringList {
            value("end"),
            value("station"),
            value("slot").isEmpty() ? value("port") : value("slot"),
            QString::number(record.value(QStringLiteral("attempt")).toInt(1)),
            value("result"),
            value("outcome"),
            revision("revision_before") + QStringLiteral(" -> ") + revision("revision_after"),
            QString::number(record.value(QStringLiteral("duration_s")).toDouble(), 'f', 1),
            value("reason")
        };
    }
    return record_report::aligned_table(header, rows,
                                        { QStringLiteral("attempt"), QStringLiteral("seconds") });
}

// An empty text stands for no yield, which keeps a CSV column numeric; report_table() puts a dash
// there itself.
QString yield_text(double percent)
{
    return percent < 0 ? QString() : QString::number(percent, 'f', 1);
}

} // namespace

namespace record_report {

// Makes the control characters of recorded text visible, so that they cannot move the cursor or
// change colours on a terminal: an escape character becomes \x1b, a tab \x09. The ranges are those
// below 0x20, 0x7f, and 0x80 to 0x9f. A backslash is left as it is, so the result is for reading
// and not for converting back.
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

// Works in two passes, widths first and then lines, with the header treated as a row in both. The
// header sets the number of columns: a shorter row is filled with empty cells, and cells beyond it
// are dropped. Columns to align right are named by their header text, so the spelling must match.
QString aligned_table(const QStringList &header, const QList<QStringList> &rows,
                      const QStringList &right_aligned)
{
    QVector<int> widths(header.size());
    for (const QStringList &row : QList<QStringList> { header } + rows) {
        // Widths are taken from the escaped text, since one control character grows to four
        // characters on output.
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
        // Padding and separators before empty cells at the end of a row would otherwise leave
        // trailing spaces.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        text += line + QLatin1Char('\n');
    }
    return text;
}

// Counts attempts, not units, and leaves out those already current or interrupted: 8 passed, 2
// failed and 5 already current give 80.0.
double Counts::yield_percent() const
{
    return percent(passed, passed + failed);
}

// Takes the first judged attempt of each unit. For one unit that fails and then passes this is 0,
// while the final yield is 100 and the yield over attempts is 50.
double Counts::first_pass_yield_percent() const
{
    return percent(first_passed, judged_units);
}

double Counts::final_yield_percent() const
{
    return percent(finally_passed, judged_units);
}

// The outcome is looked at before the result, so an interrupted attempt is not counted as failed
// even when its result is FAIL. An attempt that fits no branch still counts in attempts, so the
// other counters need not add up to it. The count is that of a whole row of the grouped answer,
// not one attempt.
void Counts::add(const QString &outcome, const QString &result, qint64 count)
{
    attempts += count;
    if (outcome == QLatin1String("done"))
        passed += count;
    else if (outcome == QLatin1String("already_current"))
        already_current += count;
    else if (outcome == QLatin1String("interrupted"))
        interrupted += count;
    else if (result == QLatin1String("FAIL")) {
        failed += count;
        failed_by_reason[outcome] += count;
    }
}

// The names offered for grouping; each needs a branch in key_expression(), which also knows
// "hour".
const QStringList &grouping_keys()
{
    static const QStringList keys
        = { QStringLiteral("station"), QStringLiteral("day"), QStringLiteral("work-order"),
            QStringLiteral("lot"), QStringLiteral("operator") };
    return keys;
}

// Asks all groupings over one connection and returns one list of groups per grouping, in the same
// order. An empty grouping gives a single group without keys, or no group if nothing is selected.
// After a failure the results may hold old or partial answers and are not to be used.
bool grouped(const QString &url, const QList<QStringList> &groupings, const Selection &selection,
             QList<QList<Group>> *results, QString *error)
{
    Asking asking;
    if (!asking.open(url, error))
        return false;
    results->clear();
    for (const QStringList &by : groupings) {
        QList<Group> groups;
        if (!ask_groups(asking, by, selection, &groups, error))
            return false;
        results->append(groups);
    }
    return true;
}

QString report_text(const QStringList &by, const QList<Group> &groups, Format format)
{
    QStringList header;
    for (const QString &key : by)
        header << column_name(key);
    // These names and the values of the lambda below are paired by position, as are the yields
    // after them; a new column goes into both at the same place.
    const QStringList numbers = { QStringLiteral("units"),  QStringLiteral("attempts"),
                                  QStringLiteral("passed"), QStringLiteral("already_current"),
                                  QStringLiteral("failed"), QStringLiteral("interrupted") };
    header << numbers;
    const auto counted = [](const Counts &counts) {
        return QStringList {
            QString::number(counts.units),  QString::number(counts.attempts),
            QString::number(counts.passed), QString::number(counts.already_current),
            QString::number(counts.failed), QString::number(counts.interrupted)
        };
    };
    const QStringList yields
        = { QStringLiteral("yield_percent"), QStringLiteral("first_pass_yield_percent"),
            QStringLiteral("final_yield_percent") };
    const auto yielded = [](const Counts &counts) {
        return QList<double> { counts.yield_percent(), counts.first_pass_yield_percent(),
                               counts.final_yield_percent() };
    };

    // One object per group and line. The counts are turned back from text into numbers, and a
    // yield with nothing to divide is null rather than -1.
    if (format == Format::json) {
        QString text;
        for (const Group &group : groups) {
            QJsonObject row;
            for (int key = 0; key < by.size(); ++key)
                row.insert(column_name(by.at(key)), group.keys.value(key));
            const QStringList values = counted(group.counts);
            for (int column = 0; column < numbers.size(); ++column)
                row.insert(numbers.at(column), values.at(column).toLongLong());
            const QList<double> percents = yielded(group.counts);
            for (int column = 0; column < yields.size(); ++column)
                row.insert(yields.at(column),
                           percents.at(column) < 0 ? QJsonValue(QJsonValue::Null)
                                                   : QJsonValue(percents.at(column)));
            QJsonObject reasons;
            for (auto it = group.counts.failed_by_reason.cbegin();
                 it != group.counts.failed_by_reason.cend(); ++it)
                reasons.insert(it.key(), it.value());
            row.insert(QStringLiteral("failed_by_reason"), reasons);
            QJsonObject medians;
            for (auto it = group.counts.median_phase_s.cbegin();
                 it != group.counts.median_phase_s.cend(); ++it)
                medians.insert(it.key(), it.value());
            row.insert(QStringLiteral("median_phase_s"), medians);
            text += QString::fromUtf8(json_line(QJsonDocument(row).toJson(QJsonDocument::Compact))
                                      + '\n');
        }
        return text;
    }

    if (format == Format::csv) {
        // A column per reason that occurs, so that a spreadsheet sums them.
        QStringList reasons;
        for (const Group &group : groups)
            reasons << group.counts.failed_by_reason.keys();
        // Gathered over all groups, so that each row has the same columns; a group without a
        // reason gets 0 there. Sorting keeps the column order independent of the order of the
        // groups.
        reasons.removeDuplicates();
        reasons.sort();
        QList<QStringList> rows;
        for (const Group &group : groups) {
            QStringList row = group.keys + counted(group.counts);
            for (const double yield : yielded(group.counts))
                row << yield_text(yield);
            for (const QString &phase : UnitRecord::phase_names())
                row << (group.counts.median_phase_s.contains(phase)
                            ? QString::number(group.counts.median_phase_s.value(phase), 'f', 1)
                            : QString());
            for (const QString &reason : qAsConst(reasons))
                row << QString::number(group.counts.failed_by_reason.value(reason));
            rows << row;
        }
        QStringList reason_columns;
        for (const QString &reason : qAsConst(reasons))
            reason_columns << QStringLiteral("failed_") + reason;
        QStringList median_columns;
        for (const QString &phase : UnitRecord::phase_names())
            median_columns << QStringLiteral("median_%1_s").arg(phase);
        // The columns must stand in the order in which each row was filled: keys and counts,
        // yields, medians, reasons.
        return csv_text(header + yields + median_columns + reason_columns, rows);
    }

    QStringList text_header;
    QStringList right_aligned;
    const QList<QStringList> rows = report_table(by, groups, &text_header, &right_aligned);
    return aligned_table(text_header, rows, right_aligned);
}

// The rows as cells for display, with the header and the names of the numeric columns handed back.
// Those names are also part of the header, so the cells below must keep to their order.
QList<QStringList> report_table(const QStringList &by, const QList<Group> &groups,
                                QStringList *header, QStringList *right_aligned)
{
    header->clear();
    for (const QString &key : by)
        *header << column_name(key);
    *right_aligned = QStringList {
        QStringLiteral("units"),       QStringLiteral("attempts"),
        QStringLiteral("passed"),      QStringLiteral("already_current"),
        QStringLiteral("failed"),      QStringLiteral("interrupted"),
        QStringLiteral("yield"),       QStringLiteral("first_pass_yield"),
        QStringLiteral("final_yield"),
    };
    *header << *right_aligned << QStringLiteral("median_s") << QStringLiteral("failed_by_reason");
    QList<QStringList> rows;
    for (const Group &group : groups) {
        const Counts &counts = group.counts;
        QStringList row = group.keys;
        row << QString::number(counts.units) << QString::number(counts.attempts)
            << QString::number(counts.passed) << QString::number(counts.already_current)
            << QString::number(counts.failed) << QString::number(counts.interrupted);
        for (const double yield : { counts.yield_percent(), counts.first_pass_yield_percent(),
                                    counts.final_yield_percent() })
            row << (yield < 0 ? QStringLiteral("-") : yield_text(yield) + QLatin1Char('%'));
        QStringList medians;
        for (const QString &phase : UnitRecord::phase_names()) {
            if (counts.median_phase_s.contains(phase))
                medians << QStringLiteral("%1 %2").arg(phase).arg(
                    counts.median_phase_s.value(phase), 0, 'f', 1);
        }
        row << (medians.isEmpty() ? QStringLiteral("-") : medians.join(QStringLiteral(", ")));
        // Most frequent first.
        QList<QPair<qint64, QString>> reasons;
        // With the count negated, an ascending sort puts the largest first and equal counts in
        // alphabetical order: a 2, b 5 and c 2 become "b 5, a 2, c 2".
        for (auto it = counts.failed_by_reason.cbegin(); it != counts.failed_by_reason.cend(); ++it)
            reasons.append({ -it.value(), it.key() });
        std::sort(reasons.begin(), reasons.end());
        QStringList told;
        for (const auto &reason : qAsConst(reasons))
            told << QStringLiteral("%1 %2").arg(reason.second).arg(-reason.first);
        row << told.join(QStringLiteral(", "));
        rows << row;
    }
    return rows;
}

bool report(const QString &url, const QStringList &by, const Selection &selection, Format format,
            QString *text, QString *error)
{
    QList<QList<Group>> results;
    if (!grouped(url, { by }, selection, &results, error))
        return false;
    // One grouping was asked for and grouped() succeeded, so there is exactly one result.
    const QList<Group> &groups = results.constFirst();
    // The sentence for an empty answer is for people; CSV still gets its header line and JSON an
    // empty text, so that a program can read either as no groups.
    if (groups.isEmpty() && format == Format::text) {
        // The wording names the start date when that is the whole selection; with another filter
        // set, a date alone would give the wrong reason for the empty answer.
        const bool only_since = selection.station.isEmpty() && selection.work_order.isEmpty()
            && selection.lot.isEmpty() && selection.operator_name.isEmpty()
            && !selection.until.isValid();
        if (!only_since)
            *text = QStringLiteral("no units recorded that match the selection\n");
        else if (selection.since.isValid())
            *text = QStringLiteral("no units recorded since %1\n")
                        .arg(selection.since.toString(Qt::ISODate));
        else
            *text = QStringLiteral("no units recorded\n");
        return true;
    }
    *text = report_text(by, groups, format);
    return true;
}

// Shows the records of one serial, matched exactly, oldest first. They are handled as the JSON
// objects stored, not through UnitRecord, so fields that this version does not know are kept.
bool unit_history(const QString &url, const QString &serial, Format format, QString *text,
                  QString *error)
{
    Asking asking;
    QList<QStringList> rows;
    if (!asking.open(url, error)
        || !asking.ask(QByteArrayLiteral("SELECT record::text FROM velkora.units WHERE serial = $1"
                                         " ORDER BY start_time NULLS FIRST, end_time, received"),
                       { serial.toUtf8() }, &rows, error))
        return false;
    if (rows.isEmpty() && format == Format::text) {
        *text = QStringLiteral("no records of serial %1\n").arg(escaped(serial));
        return true;
    }
    QList<QJsonObject> records;
    for (const QStringList &row : qAsConst(rows))
        records << QJsonDocument::fromJson(row.value(0).toUtf8()).object();
    if (format == Format::json) {
        text->clear();
        for (const QJsonObject &record : qAsConst(records))
            *text += QString::fromUtf8(
                json_line(QJsonDocument(record).toJson(QJsonDocument::Compact)) + '\n');
        return true;
    }
    // Every field: the station's columns first, then any a newer station added.
    QStringList fields = UnitRecord::csv_header();
    QStringList added;
    for (const QJsonObject &record : qAsConst(records)) {
        for (const QString &key : record.keys()) {
            if (!fields.contains(key) && !added.contains(key))
                added << key;
        }
    }
    // Unknown fields are appended in alphabetical order, so the known columns keep their positions
    // and the order does not depend on which record came first.
    added.sort();
    fields << added;
    QList<QStringList> table;
    for (const QJsonObject &record : qAsConst(records)) {
        QStringList row;
        for (const QString &field : qAsConst(fields))
            row << field_text(record.value(field));
        table << row;
    }
    if (format == Format::csv) {
        *text = csv_text(fields, table);
        return true;
    }
    if (format == Format::lines) {
        *text = history_lines(records);
        return true;
    }
    // A block per record, each field on its line: a table of every field would be far wider
    // than a terminal.
    QStringList blocks;
    // Each record becomes a table of two columns, field and value, headed for example "record" and
    // "1 of 3". The blocks end in a line feed already, so joining them with another leaves an
    // empty line between them.
    for (int index = 0; index < table.size(); ++index) {
        QList<QStringList> lines;
        for (int field = 0; field < fields.size(); ++field)
            lines << QStringList { fields.at(field), table.at(index).at(field) };
        blocks << aligned_table({ QStringLiteral("record"),
                                  QStringLiteral("%1 of %2").arg(index + 1).arg(table.size()) },
                                lines, {});
    }
    *text = blocks.join(QLatin1Char('\n'));
    return true;
}

// Hands the records over in pieces as they are read. When write() returns false the receiver wants
// no more, and the export ends as a success; false is returned for a database error, when earlier
// pages may already have been written.
bool export_records(const QString &url, const Selection &selection, bool csv,
                    const std::function<bool(const QByteArray &)> &write, QString *error)
{
    Asking asking;
    if (!asking.open(url, error))
        return false;
    if (csv && !write(csv_line(UnitRecord::csv_header())))
        return true;
    // Page after page in the order of arrival, each from where the last ended.
    const QByteArray sql
        = "SELECT record::text, to_char(received, 'YYYY-MM-DD\"T\"HH24:MI:SS.USOF'),"
          " record_id::text FROM velkora.units"
        + selected
        + " AND ($7::timestamptz IS NULL OR (received, record_id) > ($7::timestamptz, $8::uuid))"
          " ORDER BY received, record_id LIMIT "
        + QByteArray::number(export_page);
    QList<QByteArray> parameters = selection_parameters(selection);
    // NULL for $7 and $8 makes the first page start at the beginning. After that they hold the
    // arrival time and record id of the last row. The id decides between records of the same time:
    // after (T, b) comes (T, c). The time is carried as text with microseconds and offset, the
    // full precision of timestamptz; a coarser text could repeat or skip records.
    parameters << QByteArray() << QByteArray();
    for (;;) {
        QList<QStringList> rows;
        if (!asking.ask(sql, parameters, &rows, error))
            return false;
        QByteArray page;
        for (const QStringList &row : qAsConst(rows)) {
            const QJsonObject object = QJsonDocument::fromJson(row.value(0).toUtf8()).object();
            if (!csv) {
                page += json_line(QJsonDocument(object).toJson(QJsonDocument::Compact)) + '\n';
                continue;
            }
            UnitRecord record;
            QStringList fields;
            // CSV goes through UnitRecord, which fills the fields an older record lacks with their
            // defaults. The JSON form above passes on the stored object with all its fields.
            if (UnitRecord::from_json(object, &record)) {
                fields = record.csv_fields();
            } else {
                // An outcome this version does not know: the fields as they are.
                for (const QString &field : UnitRecord::csv_header())
                    fields << field_text(object.value(field));
            }
            for (QString &field : fields)
                field = escaped(field);
            page += csv_line(fields);
        }
        if (!page.isEmpty() && !write(page))
            return true;
        // A page that is not full is the last. With exactly 4000 records two full pages are
        // followed by an empty one, which ends the loop here.
        if (rows.size() < export_page)
            return true;
        // The list counts from 0, so indexes 6 and 7 are the parameters $7 and $8.
        parameters[6] = rows.constLast().value(1).toLatin1();
        parameters[7] = rows.constLast().value(2).toLatin1();
    }
}

QByteArray json_line(const QByteArray &compact_json)
{
    const QString text = QString::fromUtf8(compact_json);
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result.toUtf8();
}

// Counts just the distinct units per grouping, without judging their attempts, and returns one map
// from keys to count for each grouping. Without keys the statement gives one row even if nothing
// matches, so the map then holds 0 under the empty key; without the table it is empty.
bool unit_counts(const QString &url, const QList<QStringList> &groupings,
                 const Selection &selection, QList<UnitCounts> *results, QString *error)
{
    Asking asking;
    if (!asking.open(url, error))
        return false;
    results->clear();
    for (const QStringList &by : groupings) {
        QByteArray keys;
        QByteArray positions;
        for (int column = 1; column <= by.size(); ++column) {
            keys += key_expression(by.at(column - 1)) + ", ";
            positions += (column > 1 ? ", " : "") + QByteArray::number(column);
        }
        // Product and serial together identify a unit, and a record with an empty serial stands
        // for itself: three attempts with the same product and serial count once, two records
        // without a serial count twice.
        const QByteArray sql = "SELECT " + keys
            + "count(DISTINCT CASE WHEN serial <> '' THEN coalesce(record->>'otp_product', '')"
              " || '/' || serial ELSE record_id::text END) FROM velkora.units"
            + selected + (by.isEmpty() ? QByteArray() : " GROUP BY " + positions);
        QList<QStringList> rows;
        if (!asking.ask(sql, selection_parameters(selection), &rows, error))
            return false;
        UnitCounts counts;
        for (const QStringList &row : qAsConst(rows))
            counts.insert(row.mid(0, by.size()), row.value(by.size()).toLongLong());
        results->append(counts);
    }
    return true;
}

} // namespace record_report
