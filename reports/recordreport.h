#pragma once
// What a line asks the record database: units, results and yield grouped as the line asks
// (station, day, work order, lot, operator), every record of one unit from every station, and
// every record for another system. As aligned text, CSV or JSON lines.

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace record_report {

// lines: history's one line per record, under a header.
enum class Format { text, csv, json, lines };

// Which units a report or an export counts; an empty text or an invalid day selects all.
struct Selection {
    QString station;
    QString work_order;
    QString lot;
    QString operator_name;
    QDate since;
    QDate until;
};

// One group's attempts (records) and units. Of the attempts, passed is one written and read
// back, already current ones count for neither side of the yield, and interrupted ones are not
// failed. A unit is a serial number with its product (a record without a serial is a unit of its
// own); its first judged attempt (PASS or FAIL, not interrupted) makes the first-pass yield, its
// last judged one the final yield.
struct Counts {
    qint64 units = 0;
    qint64 attempts = 0;
    // Units with a judged attempt, those whose first one passed, and those whose last one did.
    qint64 judged_units = 0;
    qint64 first_passed = 0;
    qint64 finally_passed = 0;
    qint64 passed = 0;
    qint64 already_current = 0;
    qint64 failed = 0;
    qint64 interrupted = 0;
    // The failed units by outcome name.
    QMap<QString, qint64> failed_by_reason;
    // The median seconds of each phase (identify, write, restart, check) over the attempts
    // that ran it; a phase no attempt ran is missing.
    QMap<QString, double> median_phase_s;
    // passed / (passed + failed) in percent, rounded to one decimal; negative when neither.
    double yield_percent() const;
    double first_pass_yield_percent() const;
    double final_yield_percent() const;
    void add(const QString &outcome, const QString &result, qint64 count);
};

struct Group {
    // The values of the grouping keys, in the order asked.
    QStringList keys;
    Counts counts;
};

// The groupings report takes, in the command line's words.
const QStringList &grouping_keys();

// The units of the selection grouped by the keys (any of grouping_keys(), or "hour" for the
// hour of the day the unit ended), sorted by them. False with the reason in error when the
// database cannot be reached or asked; no rows when no station has written yet.
bool grouped(const QString &url, const QList<QStringList> &groupings, const Selection &selection,
             QList<QList<Group>> *results, QString *error);

// The units of the selection counted by the keys, as grouped() groups them: a unit is its
// serial number with its product, and a record without a serial is a unit of its own.
using UnitCounts = QMap<QStringList, qint64>;
bool unit_counts(const QString &url, const QList<QStringList> &groupings,
                 const Selection &selection, QList<UnitCounts> *results, QString *error);

// Each returns false with the reason in error when the database cannot be reached or asked.
bool report(const QString &url, const QStringList &by, const Selection &selection, Format format,
            QString *text, QString *error);
bool unit_history(const QString &url, const QString &serial, Format format, QString *text,
                  QString *error);
// Every record of the selection, oldest arrival first, a page at a time handed to write (false
// when it cannot be written, which ends the export): a JSON line each as the station wrote it,
// or the station's CSV lines under their header.
bool export_records(const QString &url, const Selection &selection, bool csv,
                    const std::function<bool(const QByteArray &)> &write, QString *error);

// The report's table for the groups: a header and the rows as text/CSV show them.
QString report_text(const QStringList &by, const QList<Group> &groups, Format format);
// The text table's header (right_aligned: its number columns) and rows, cells unescaped.
QList<QStringList> report_table(const QStringList &by, const QList<Group> &groups,
                                QStringList *header, QStringList *right_aligned);

// The text with its control characters escaped as \xNN, as the station's lines have them: a
// field stored by any station cannot move the cursor or clear the screen of whoever reads it.
QString escaped(const QString &text);
// A compact JSON text with DEL and the C1 control characters written as \u escapes too (JSON
// escapes the others itself): the same value, harmless on a terminal.
QByteArray json_line(const QByteArray &compact_json);
// The rows under the header in columns two spaces apart; the columns named in right_aligned
// (numbers) are aligned to the right. Every cell is escaped.
QString aligned_table(const QStringList &header, const QList<QStringList> &rows,
                      const QStringList &right_aligned);

} // namespace record_report
