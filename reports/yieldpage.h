#pragma once
// The yield page a line manager looks at: one self-contained HTML file with inline SVG charts
// (yield and units per day and --by group, failures by reason as a Pareto chart, a station's
// units per hour of the day) and the report's table. Nothing in it is fetched: no script, font,
// style sheet or image.

#include "reports/recordreport.h"

namespace yield_page {

// Asks the database and writes the page; false with the reason in error when the database
// cannot be asked or the file cannot be written.
bool write(const QString &url, const QStringList &by, const record_report::Selection &selection,
           const QString &path, QString *error);

// The keys the yield chart groups by: the day, then the keys of by but the day.
QStringList chart_keys(const QStringList &by);
// The keys the hours' chart groups by: the hour, the day and the station.
QStringList hour_keys();

// The page for the groups: by_day grouped by chart_keys(by), by_reason by nothing (one group,
// or none), by_hour by hour_keys(); table grouped by the keys of by; units counted by
// chart_keys(by) and by hour_keys().
QString page(const QStringList &by, const record_report::Selection &selection,
             const QList<record_report::Group> &by_day,
             const QList<record_report::Group> &by_reason,
             const QList<record_report::Group> &by_hour, const QList<record_report::Group> &table,
             const QList<record_report::UnitCounts> &units);

} // namespace yield_page
