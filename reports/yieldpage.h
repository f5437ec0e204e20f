#pragma once
// The yield page a line manager looks at: one self-contained HTML file with inline SVG charts
// (yield per day and station, failures by reason as a Pareto chart, units per hour of the day)
// and the report's table. Nothing in it is fetched: no script, font, style sheet or image.

#include "reports/recordreport.h"

namespace yield_page {

// Asks the database and writes the page; false with the reason in error when the database
// cannot be asked or the file cannot be written.
bool write(const QString &url, const QStringList &by, const record_report::Selection &selection,
           const QString &path, QString *error);

// The page for the groups: by_day_station grouped by day and station, by_reason by nothing (one
// group, or none), by_hour by hour; table grouped by the keys of by.
QString page(const QStringList &by, const record_report::Selection &selection,
             const QList<record_report::Group> &by_day_station,
             const QList<record_report::Group> &by_reason,
             const QList<record_report::Group> &by_hour, const QList<record_report::Group> &table);

} // namespace yield_page
