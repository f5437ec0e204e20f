#pragma once
// What a line asks the record database: units, results and yield per station and day, and
// every record of one unit from every station. Plain text with aligned columns.

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

namespace record_report {

// Each returns false with the reason in error when the database cannot be reached or asked.
bool daily_yield(const QString &url, const QDate &since, QString *text, QString *error);
bool unit_history(const QString &url, const QString &serial, QString *text, QString *error);

// The text with its control characters escaped as \xNN, as the station's lines have them: a
// field stored by any station cannot move the cursor or clear the screen of whoever reads it.
QString escaped(const QString &text);
// The rows under the header in columns two spaces apart; the columns named in right_aligned
// (numbers) are aligned to the right. Every cell is escaped.
QString aligned_table(const QStringList &header, const QList<QStringList> &rows,
                      const QStringList &right_aligned);

} // namespace record_report
