/*
 * Turns grouped upgrade records into one HTML page with inline SVG charts and a table. The write
 * function has the database grouped four ways in one request, hands the results by position to
 * page, and saves the text in a single step. Inside page, each chart function returns a finished
 * fragment, or a short paragraph when it has nothing to draw, so the parts don't depend on each
 * other. The charts share the plot geometry, the palette, the grid drawing and the escaping
 * helper. Class names in the markup must match those in the style text.
 */
#include "reports/yieldpage.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

using record_report::Group;

// Colours told apart by most readers, also in print.
const char *const palette[]
    = { "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf" };

// Pixel geometry of every chart. SVG y grows downwards, so zero lies at top + plot_height = 224,
// and a bar of height h starts at 224 - h.
constexpr int plot_height = 200;
constexpr int top = 24;
constexpr int left = 48;

// Escaped twice: control characters as \xNN (as everywhere), then HTML's own.
QString html(const QString &text)
{
    // Double quotes are escaped too, so the result may stand inside a double-quoted attribute as
    // well as in element text.
    return record_report::escaped(text).toHtmlEscaped();
}

// One decimal, with a point whatever the locale: a decimal comma would break SVG coordinates and
// the polyline's point list.
QString number(double value)
{
    return QString::number(value, 'f', 1);
}

// The y axis from 0 to top_value: lines at each fifth, labelled with the suffix.
QString axis(int width, double top_value, const QString &suffix)
{
    // Five lines at quarter steps, y = 224, 174, 124, 74 and 24. A top_value of 12 labels them 0,
    // 3, 6, 9 and 12. Dividing by 4.0 keeps the arithmetic out of integers.
    QString svg;
    for (int step = 0; step <= 4; ++step) {
        const double y = top + plot_height - plot_height * step / 4.0;
        svg += QStringLiteral("<line class=\"grid\" x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\"/>"
                              "<text class=\"tick\" x=\"%4\" y=\"%5\">%6%7</text>\n")
                   .arg(left)
                   .arg(number(y))
                   .arg(width - 8)
                   .arg(left - 6)
                   .arg(number(y + 4))
                   .arg(QString::number(top_value * step / 4.0, 'g', 4))
                   .arg(suffix);
    }
    return svg;
}

// The top of a count's axis: a multiple of four, so that each grid line is a whole number.
qint64 whole_scale(qint64 most)
{
    // Integer division rounds up: 1 gives 4, 4 stays 4, 5 gives 8. Zero stays zero, so callers
    // that divide by the result must return early when there is nothing to count.
    return (most + 3) / 4 * 4;
}

// The view box repeats the pixel size, so one drawing unit is one pixel. Only the opening tag is
// returned; the caller appends the closing one.
QString svg_open(int width, int height, const QString &label)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
                          "viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">\n")
        .arg(width)
        .arg(height)
        .arg(html(label));
}

// Draws a cluster of bars per day with one slot per station. Keys are read by position, day first
// and station second, which is the order write asks for.
QString yield_chart(const QList<Group> &groups)
{
    if (groups.isEmpty())
        return QStringLiteral("<p class=\"empty\">no units</p>\n");
    QStringList stations;
    QStringList days;
    for (const Group &group : groups) {
        days << group.keys.value(0);
        stations << group.keys.value(1);
    }
    // Days keep the order in which the groups bring them. Stations are sorted, and a station's
    // index then fixes its slot in every cluster, its colour and its legend place.
    days.removeDuplicates();
    stations.removeDuplicates();
    stations.sort();
    constexpr int bar = 22;
    constexpr int gap = 24;
    const int cluster = int(stations.size()) * bar;
    // Three stations over ten days: the cluster is 66 wide, so the chart is 48 + 10 * 90 + 24 =
    // 972. Few days fall back to 480.
    const int width = qMax(480, left + int(days.size()) * (cluster + gap) + gap);
    // The last term reserves 20 pixels per legend row of four stations, rounded up: four stations
    // take one row, five take two.
    const int height = top + plot_height + 44 + 20 * ((int(stations.size()) + 3) / 4);
    QString svg = svg_open(width, height, QStringLiteral("yield per day and station"));
    svg += axis(width, 100, QStringLiteral("%"));
    for (int day = 0; day < days.size(); ++day) {
        const int x0 = left + gap + day * (cluster + gap);
        for (const Group &group : groups) {
            // Each day scans all groups, so they need not be sorted. A station without a group on
            // this day leaves its slot empty.
            if (group.keys.value(0) != days.at(day))
                continue;
            // Always found, since the station list was built from these same groups.
            const int station = int(stations.indexOf(group.keys.value(1)));
            const double yield = group.counts.yield_percent();
            const int x = x0 + station * bar;
            // A negative yield stands for no value: the bar gets no height and its label is a
            // dash, which keeps it apart from a real 0.0%. A yield of 97.5 gives h = 195, so the
            // bar starts at y = 29.
            const double h = yield < 0 ? 0 : plot_height * yield / 100.0;
            const QString shown = yield < 0 ? QStringLiteral("-") : number(yield) + '%';
            svg += QStringLiteral("<g class=\"bar\" data-day=\"%1\" data-station=\"%2\" "
                                  "data-yield=\"%3\"><title>%2, %1: yield %3 (%4 passed, %5 "
                                  "failed, %6 units)</title>")
                       .arg(html(days.at(day)), html(stations.at(station)), shown)
                       .arg(group.counts.passed)
                       .arg(group.counts.failed)
                       .arg(group.counts.units);
            // Inset by one pixel on each side, so neighbouring bars stay two pixels apart. Colours
            // repeat from the ninth station on.
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                                  "fill=\"%5\"/>")
                       .arg(x + 1)
                       .arg(number(top + plot_height - h))
                       .arg(bar - 2)
                       .arg(number(h))
                       .arg(QLatin1String(palette[station % 8]));
            // Rotated about its own anchor point, hence the repeated coordinates. With the start
            // anchor that the style gives bar values, the text runs upwards from just above the
            // bar.
            svg += QStringLiteral("<text class=\"value\" x=\"%1\" y=\"%2\" "
                                  "transform=\"rotate(-90 %1 %2)\">%3</text></g>\n")
                       .arg(x + bar / 2 + 4)
                       .arg(number(top + plot_height - h - 4))
                       .arg(shown);
        }
        svg += QStringLiteral("<text class=\"label\" x=\"%1\" y=\"%2\">%3</text>\n")
                   .arg(x0 + cluster / 2)
                   .arg(top + plot_height + 16)
                   .arg(html(days.at(day)));
    }
    for (int station = 0; station < stations.size(); ++station) {
        // Four entries to a row: the fifth station (index 4) returns to x = 48, 20 pixels lower.
        // The colour index must stay the same as for the bars.
        const int x = left + (station % 4) * 150;
        const int y = top + plot_height + 34 + 20 * (station / 4);
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"12\" height=\"12\" fill=\"%3\"/>"
                              "<text class=\"legend\" x=\"%4\" y=\"%5\">%6</text>\n")
                   .arg(x)
                   .arg(y - 10)
                   .arg(QLatin1String(palette[station % 8]))
                   .arg(x + 16)
                   .arg(y)
                   .arg(html(stations.at(station)));
    }
    return svg + QStringLiteral("</svg>\n");
}

// Draws bars by falling count and a line of their cumulative share. Only the first group is used,
// as the caller passes a grouping by nothing.
QString pareto_chart(const QList<Group> &total)
{
    QList<QPair<qint64, QString>> reasons;
    qint64 failed = 0;
    if (!total.isEmpty()) {
        const auto &by_reason = total.constFirst().counts.failed_by_reason;
        for (auto it = by_reason.cbegin(); it != by_reason.cend(); ++it) {
            // Counts are negated so that a plain ascending sort puts the largest first and orders
            // equal counts by reason. Every later use has to negate them back.
            reasons.append({ -it.value(), it.key() });
            failed += it.value();
        }
    }
    // Covers no group, no reasons and only zero counts. Past this point the first reason exists
    // and neither failed nor most can be zero as a divisor.
    if (failed == 0)
        return QStringLiteral("<p class=\"empty\">no failed units</p>\n");
    std::sort(reasons.begin(), reasons.end());
    constexpr int bar = 56;
    const int width = qMax(480, left + int(reasons.size()) * bar + 56);
    const int height = top + plot_height + 110;
    const qint64 most = whole_scale(-reasons.constFirst().first);
    QString svg = svg_open(width, height, QStringLiteral("failures by reason"));
    // The grid stops 40 pixels short of its usual end, which leaves room for the percentage labels
    // on the right.
    svg += axis(width - 40, double(most), QString());
    QStringList points;
    qint64 cumulative = 0;
    for (int index = 0; index < reasons.size(); ++index) {
        const qint64 count = -reasons.at(index).first;
        cumulative += count;
        // Counts 6, 3 and 1 give shares of 60, 90 and 100. The count axis then ends at 8, so the
        // first bar is 150 high while its line point lies at 120.
        const double share = 100.0 * double(cumulative) / double(failed);
        const int x = left + index * bar;
        const double h = plot_height * double(count) / double(most);
        svg += QStringLiteral("<g class=\"reason\" data-reason=\"%1\" data-count=\"%2\" "
                              "data-cumulative=\"%3\"><title>%1: %2 (%3% cumulative)</title>"
                              "<rect x=\"%4\" y=\"%5\" width=\"%6\" height=\"%7\" fill=\"%8\"/>"
                              "<text class=\"value\" x=\"%9\" y=\"%10\">%2</text>")
                   .arg(html(reasons.at(index).second))
                   .arg(count)
                   .arg(number(share))
                   .arg(x + 4)
                   .arg(number(top + plot_height - h))
                   .arg(bar - 8)
                   .arg(number(h))
                   .arg(QLatin1String(palette[3]))
                   .arg(x + bar / 2)
                   .arg(number(top + plot_height - h - 4));
        svg += QStringLiteral("<text class=\"reasonlabel\" x=\"%1\" y=\"%2\" "
                              "transform=\"rotate(35 %1 %2)\">%3</text></g>\n")
                   .arg(x + bar / 2 - 4)
                   .arg(top + plot_height + 14)
                   .arg(html(reasons.at(index).second));
        // The line uses the percentage scale, not the count scale of the bars: the full plot
        // height is 100%, whatever the largest count is.
        const double y = top + plot_height - plot_height * share / 100.0;
        points << QStringLiteral("%1,%2").arg(x + bar / 2).arg(number(y));
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" class=\"cumulative\"/>")
                   .arg(x + bar / 2)
                   .arg(number(y));
    }
    // Added after all the bars, because SVG paints in document order and the line has to lie on
    // top.
    svg += QStringLiteral("<polyline class=\"cumulative\" points=\"%1\"/>\n")
               .arg(points.join(QLatin1Char(' ')));
    // The right axis has quarter steps like the left one, so both sets of labels share the grid
    // lines.
    for (int step = 0; step <= 4; ++step)
        svg += QStringLiteral("<text class=\"tick right\" x=\"%1\" y=\"%2\">%3%</text>")
                   .arg(width - 44)
                   .arg(number(top + plot_height - plot_height * step / 4.0 + 4))
                   .arg(step * 25);
    return svg + QStringLiteral("\n</svg>\n");
}

// Draws all 24 hours, including those without units, so that the x axis is the same on every page.
QString hour_chart(const QList<Group> &groups)
{
    qint64 units[24] = {};
    qint64 most = 0;
    for (const Group &group : groups) {
        bool ok = false;
        const int hour = group.keys.value(0).toInt(&ok);
        // Keys that are not a number from 0 to 23 are left out; the check also keeps the array
        // index in range.
        if (ok && hour >= 0 && hour < 24) {
            // Assigned, not added: this counts on one group per hour, as a grouping by hour alone
            // gives.
            units[hour] = group.counts.units;
            most = qMax(most, units[hour]);
        }
    }
    if (most == 0)
        return QStringLiteral("<p class=\"empty\">no units</p>\n");
    most = whole_scale(most);
    constexpr int bar = 26;
    const int width = left + 24 * bar + 16;
    QString svg = svg_open(width, top + plot_height + 30, QStringLiteral("units per hour"));
    svg += axis(width, double(most), QString());
    for (int hour = 0; hour < 24; ++hour) {
        const int x = left + hour * bar;
        const double h = plot_height * double(units[hour]) / double(most);
        svg += QStringLiteral("<g class=\"hour\" data-hour=\"%1\" data-units=\"%2\">"
                              "<title>%1:00-%1:59: %2 units</title>")
                   .arg(hour, 2, 10, QLatin1Char('0'))
                   .arg(units[hour]);
        // An hour without units keeps its element, title and label but gets no bar and no zero
        // above it.
        if (units[hour] > 0)
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                                  "fill=\"%5\"/><text class=\"value\" x=\"%6\" y=\"%7\">%8</text>")
                       .arg(x + 2)
                       .arg(number(top + plot_height - h))
                       .arg(bar - 4)
                       .arg(number(h))
                       .arg(QLatin1String(palette[0]))
                       .arg(x + bar / 2)
                       .arg(number(top + plot_height - h - 4))
                       .arg(units[hour]);
        svg += QStringLiteral("<text class=\"label\" x=\"%1\" y=\"%2\">%3</text></g>\n")
                   .arg(x + bar / 2)
                   .arg(top + plot_height + 16)
                   .arg(hour, 2, 10, QLatin1Char('0'));
    }
    return svg + QStringLiteral("</svg>\n");
}

// The cells and the names of the numeric columns both come from report_table; a column is matched
// to its alignment by its header name.
QString table(const QStringList &by, const QList<Group> &groups)
{
    QStringList header;
    QStringList right_aligned;
    const QList<QStringList> rows
        = record_report::report_table(by, groups, &header, &right_aligned);
    QString text = QStringLiteral("<table id=\"report\">\n<thead><tr>");
    for (const QString &name : qAsConst(header))
        text += QStringLiteral("<th>%1</th>").arg(html(name));
    text += QStringLiteral("</tr></thead>\n<tbody>\n");
    for (const QStringList &row : rows) {
        text += QStringLiteral("<tr>");
        for (int column = 0; column < row.size(); ++column)
            text += QStringLiteral("<td%1>%2</td>")
                        .arg(right_aligned.contains(header.value(column))
                                 ? QStringLiteral(" class=\"number\"")
                                 : QString(),
                             html(row.at(column)));
        text += QStringLiteral("</tr>\n");
    }
    return text + QStringLiteral("</tbody>\n</table>\n");
}

// Returns plain text, which page escapes. Empty fields are not mentioned; an unset date counts as
// empty, because an invalid one converts to an empty string.
QString selection_text(const QStringList &by, const record_report::Selection &selection)
{
    QStringList told;
    const auto add = [&told](const QString &name, const QString &value) {
        if (!value.isEmpty())
            told << QStringLiteral("%1 %2").arg(name, value);
    };
    add(QStringLiteral("station"), selection.station);
    add(QStringLiteral("work order"), selection.work_order);
    add(QStringLiteral("lot"), selection.lot);
    add(QStringLiteral("operator"), selection.operator_name);
    add(QStringLiteral("from"), selection.since.toString(Qt::ISODate));
    add(QStringLiteral("up to"), selection.until.toString(Qt::ISODate));
    return QStringLiteral("Units: %1. Table by %2.")
        .arg(told.isEmpty() ? QStringLiteral("all") : told.join(QStringLiteral(", ")),
             by.join(QStringLiteral(", ")));
}

// The rule for values inside a bar group is more specific than the centring rule for values in
// general, so it wins there; the rotated yield labels rely on it.
const char style[] = R"(
body { font-family: sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; }
svg text { font-family: sans-serif; font-size: 11px; fill: #222; }
svg .tick { text-anchor: end; fill: #666; } svg .tick.right { text-anchor: start; }
svg .label, svg .value { text-anchor: middle; }
svg .bar .value { text-anchor: start; }
svg .grid { stroke: #ddd; stroke-width: 1; }
svg polyline.cumulative { fill: none; stroke: #222; stroke-width: 2; }
svg circle.cumulative { fill: #222; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: left; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
.empty, .selection { color: #666; }
)";

} // namespace

namespace yield_page {

// Only the selection text is escaped here, since the chart and table functions return markup with
// their texts already escaped. All parts go in through one arg call, which doesn't search inserted
// text for markers, so percent signs in the charts do no harm.
QString page(const QStringList &by, const record_report::Selection &selection,
             const QList<Group> &by_day_station, const QList<Group> &by_reason,
             const QList<Group> &by_hour, const QList<Group> &table_groups)
{
    // The policy forbids every fetch: a page that tried one would show it in the browser's
    // console, and the test reads it.
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
               "'none'; style-src 'unsafe-inline'\">\n"
               "<title>Velkora yield</title>\n<style>%1</style>\n</head>\n<body>\n"
               "<h1>Velkora firmware upgrade: yield</h1>\n"
               "<p class=\"selection\">%2</p>\n"
               "<h2>Yield per day and station</h2>\n<div id=\"yield\">%3</div>\n"
               "<h2>Failures by reason</h2>\n<div id=\"pareto\">%4</div>\n"
               "<h2>Units per hour of the day (all days)</h2>\n<div id=\"hours\">%5</div>\n"
               "<h2>Report</h2>\n%6</body>\n</html>\n")
        .arg(QLatin1String(style), html(selection_text(by, selection)), yield_chart(by_day_station),
             pareto_chart(by_reason), hour_chart(by_hour), table(by, table_groups));
}

bool write(const QString &url, const QStringList &by, const record_report::Selection &selection,
           const QString &path, QString *error)
{
    QList<QList<Group>> results;
    // The results are read by position below, so this list and the arguments of page must keep the
    // same order. The empty key list asks for the total that the failure chart needs.
    if (!record_report::grouped(url,
                                { { QStringLiteral("day"), QStringLiteral("station") },
                                  {},
                                  { QStringLiteral("hour") },
                                  by },
                                selection, &results, error))
        return false;
    // The text goes to a temporary file that replaces the target only on commit. On any earlier
    // failure an existing page at this path stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(
               page(by, selection, results.at(0), results.at(1), results.at(2), results.at(3))
                   .toUtf8())
            < 0
        || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace yield_page
