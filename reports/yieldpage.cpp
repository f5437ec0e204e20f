/*
 * Builds one HTML page about upgrade yield from grouped record counts and saves it. write() asks
 * record_report for the groups and the unit counts, page() assembles the document, and each chart
 * function returns its own SVG, or a short paragraph when there is nothing to draw. The lists
 * travel by position: write() and page() rely on the same order of groupings, and the day and hour
 * charts read their x position from a group's first key. The charts share the plot geometry
 * constants, and text from the database goes through html() before it enters the markup.
 */
#include "reports/yieldpage.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace {

using record_report::Group;
using record_report::UnitCounts;

// Colours told apart by most readers, also in print; further series get hues spread round the
// circle, alternately lighter and darker, so that no two neighbours look alike.
const char *const palette[]
    = { "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf" };

// Index 8 is the first computed one: 8 * 137.508 = 1100.064, cut to 1100, gives hue 20 at
// lightness 38; index 9 gives hue 157 at lightness 58. The result depends on the index alone, so a
// bar and its legend entry match as long as both pass the same one.
QString colour(int index)
{
    if (index < 8)
        return QLatin1String(palette[index]);
    return QStringLiteral("hsl(%1, 70%, %2%)")
        .arg(int(index * 137.508) % 360)
        .arg(index % 2 == 0 ? 38 : 58);
}

// In SVG y grows downwards: with these values the plot's upper edge lies at y 24 and its base line
// at y 224. The left margin holds the tick labels, which end at x 42.
constexpr int plot_height = 200;
constexpr int top = 24;
constexpr int left = 48;
// Wider data wraps into further charts below, each no wider than this.
constexpr int max_width = 960;

// Escaped twice: control characters as \xNN (as everywhere), then HTML's own.
QString html(const QString &text)
{
    // toHtmlEscaped() also replaces the double quote, so the result fits a quoted attribute as
    // well as element text.
    return record_report::escaped(text).toHtmlEscaped();
}

// One decimal, halves rounded away from zero as the database rounds them.
QString number(double value)
{
    // For example 12.25 becomes 122.5, then 123, and is written 12.3. SVG coordinates go through
    // here too: QString::number() ignores the locale, so the separator is a point, as SVG
    // requires.
    return QString::number(std::round(value * 10.0) / 10.0, 'f', 1);
}

// A grid line's value: whole numbers as they are (never in scientific notation).
QString tick_text(double value)
{
    if (value == std::floor(value))
        return QString::number(qint64(value));
    return number(value);
}

// The y axis from 0 to top_value: lines at each fifth, labelled with the suffix.
QString axis(int width, double top_value, const QString &suffix)
{
    QString svg;
    for (int step = 0; step <= 4; ++step) {
        // The five lines stand at quarters of the scale, step 0 at y 224, step 1 at 174 and step 4
        // at 24. The division by 4.0 keeps the arithmetic in floating point.
        const double y = top + plot_height - plot_height * step / 4.0;
        svg += QStringLiteral("<line class=\"grid\" x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\"/>"
                              "<text class=\"tick\" x=\"%4\" y=\"%5\">%6%7</text>\n")
                   .arg(left)
                   .arg(number(y))
                   .arg(width - 8)
                   .arg(left - 6)
                   .arg(number(y + 4))
                   .arg(tick_text(top_value * step / 4.0))
                   .arg(suffix);
    }
    return svg;
}

// The top of a count's axis: a multiple of four, so that each grid line is a whole number.
qint64 whole_scale(qint64 most)
{
    // The integer division rounds up to the next multiple: 5 gives 8, while 8 stays 8. Zero stays
    // zero, so both callers return early when there is nothing to show, before they divide by the
    // scale.
    return (most + 3) / 4 * 4;
}

QString svg_open(int width, int height, const QString &label)
{
    // The viewBox equals the size, so one unit in the drawing code is one pixel. The label is
    // filled in last, so a percent sign followed by a digit in it is not taken for a placeholder.
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
                          "viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">\n")
        .arg(width)
        .arg(height)
        .arg(html(label));
}

// What a series of the yield chart is called: its --by values, or all units.
QString series_name(const QStringList &keys)
{
    // Expects the keys without the day. yield_chart() uses the name both to look up the colour
    // index and as the legend text, so both must come from here.
    return keys.isEmpty() ? QStringLiteral("all units") : keys.join(QStringLiteral(" / "));
}

// One bar: its yield and its units written along it, inside the bar from half the plot's height
// on, else above it: either way there is room for 17 characters (10 px, up to 6.4 px each), so
// that no label leaves the chart.
QString yield_bar(const Group &group, const QString &series, int colour_index, qint64 units, int x,
                  int bar)
{
    // A negative yield means that nothing passed or failed that day, for example when every unit
    // was already current. The bar then has no height and its label shows a dash, which keeps it
    // apart from a real 0.0%.
    const double yield = group.counts.yield_percent();
    const double h = yield < 0 ? 0 : plot_height * yield / 100.0;
    const QString shown = (yield < 0 ? QStringLiteral("-") : number(yield) + '%')
        + QStringLiteral(" of %1").arg(units);
    // The limit is 110 px, a yield of 55%. At 40% the bar is 80 px high, its top lies at y 144 and
    // the label starts at y 140 and runs upwards; at 90% the top lies at y 44 and the label hangs
    // down from y 50.
    const bool inside = h >= plot_height / 2 + 10;
    QString svg = QStringLiteral("<g class=\"bar\" data-day=\"%1\" data-group=\"%2\" "
                                 "data-yield=\"%3\" data-units=\"%4\"><title>%2, %1: yield %3 "
                                 "(%4 units; %5 passed, %6 failed)</title>")
                      .arg(html(group.keys.value(0)), html(series),
                           yield < 0 ? QStringLiteral("-") : number(yield) + '%')
                      .arg(units)
                      .arg(group.counts.passed)
                      .arg(group.counts.failed);
    svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"/>")
               .arg(x + 1)
               .arg(number(top + plot_height - h))
               .arg(bar - 2)
               .arg(number(h))
               .arg(colour(colour_index));
    const double y = inside ? top + plot_height - h + 6 : top + plot_height - h - 4;
    // Position and rotation centre are the same point, so the text turns about its own anchor. The
    // class "inside" switches that anchor from start to end in the style sheet; without it a label
    // meant for the inside would run up out of the bar.
    svg += QStringLiteral("<text class=\"value%1\" x=\"%2\" y=\"%3\" "
                          "transform=\"rotate(-90 %2 %3)\">%4</text></g>\n")
               .arg(inside ? QStringLiteral(" inside") : QString())
               .arg(x + bar / 2 + 4)
               .arg(number(y))
               .arg(shown);
    return svg;
}

// Yield per day and --by group, a bar per group with its units; many days wrap into further
// charts, one under the other, and the colours' key is the page's own text, which wraps too.
QString yield_chart(const QList<Group> &groups, const UnitCounts &units)
{
    if (groups.isEmpty())
        return QStringLiteral("<p class=\"empty\">no units</p>\n");
    QStringList days;
    QStringList series;
    for (const Group &group : groups) {
        // The first key must be the day, as chart_keys() puts it. removeDuplicates() keeps the
        // first occurrence, so the days stay in the order of the groups, which grouped() delivers
        // sorted.
        days << group.keys.value(0);
        series << series_name(group.keys.mid(1));
    }
    days.removeDuplicates();
    series.removeDuplicates();
    series.sort();
    // One series gets the full 22 px; with 50 series 864 / 50 gives 17 px. Below 14 px a bar would
    // be too narrow for its rotated label, so the width stops there. The series list cannot be
    // empty here, since each group adds a name.
    const int bar = qBound(14, (max_width - left - 48) / int(series.size()), 22);
    const int cluster = int(series.size()) * bar;
    // Room under each cluster for its day's label.
    const int gap = qMax(24, 72 - cluster);
    // With one series the cluster is 22 and the gap 50, so (960 - 48 - 50) / 72 puts 11 days in a
    // chart, and 30 days make charts of 11, 11 and 8. The lower bound of one keeps the loop below
    // advancing even when a single cluster is wider than the limit.
    const int per_chart = qMax(1, (max_width - left - gap) / (cluster + gap));
    const int height = top + plot_height + 28;
    QString charts;
    for (int first = 0; first < days.size(); first += per_chart) {
        const QStringList shown = days.mid(first, per_chart);
        const int width = qMax(480, left + int(shown.size()) * (cluster + gap) + gap);
        QString svg = svg_open(
            width, height,
            QStringLiteral("yield per day, %1 to %2").arg(shown.constFirst(), shown.constLast()));
        svg += axis(width, 100, QStringLiteral("%"));
        for (int day = 0; day < shown.size(); ++day) {
            // The bars are placed by series index, not by counting the groups found, so a series
            // without units on a day leaves its slot empty and the others keep their place and
            // colour.
            const int x0 = left + gap + day * (cluster + gap);
            for (const Group &group : groups) {
                if (group.keys.value(0) != shown.at(day))
                    continue;
                const QString name = series_name(group.keys.mid(1));
                const int index = int(series.indexOf(name));
                // The separately counted units win; the group's own count is used only when the
                // map lacks these keys.
                svg += yield_bar(group, name, index, units.value(group.keys, group.counts.units),
                                 x0 + index * bar, bar);
            }
            svg += QStringLiteral("<text class=\"label\" x=\"%1\" y=\"%2\">%3</text>\n")
                       .arg(x0 + cluster / 2)
                       .arg(top + plot_height + 16)
                       .arg(html(shown.at(day)));
        }
        charts += svg + QStringLiteral("</svg>\n");
    }
    QString key = QStringLiteral("<p class=\"legend\">");
    for (int index = 0; index < series.size(); ++index)
        key += QStringLiteral("<span class=\"key\"><span class=\"swatch\" "
                              "style=\"background: %1\"></span>%2</span> ")
                   .arg(colour(index), html(series.at(index)));
    return charts + key + QStringLiteral("</p>\n");
}

// Bars show the count of each reason against the left axis, in falling order, and the line shows
// their running share against the right axis. With counts 6, 3 and 1 the shares are 60, 90 and 100
// percent.
QString pareto_chart(const QList<Group> &total)
{
    QList<QPair<qint64, QString>> reasons;
    qint64 failed = 0;
    if (!total.isEmpty()) {
        const auto &by_reason = total.constFirst().counts.failed_by_reason;
        for (auto it = by_reason.cbegin(); it != by_reason.cend(); ++it) {
            // The count is stored negated so that the plain ascending sort of pairs puts the
            // largest first and orders equal counts by name. Each later use has to negate it back.
            reasons.append({ -it.value(), it.key() });
            failed += it.value();
        }
    }
    // Covers a missing group as well as a group without failures, and so protects constFirst() and
    // the divisions by failed and most below.
    if (failed == 0)
        return QStringLiteral("<p class=\"empty\">no failed units</p>\n");
    std::sort(reasons.begin(), reasons.end());
    constexpr int bar = 56;
    // Room at the right for the share's axis and the last reason's slanted name.
    const int width = qMax(480, left + int(reasons.size()) * bar + 120);
    const int height = top + plot_height + 110;
    const qint64 most = whole_scale(-reasons.constFirst().first);
    QString svg = svg_open(width, height, QStringLiteral("failures by reason"));
    // The grid ends 8 px before the width given, that is at width - 112, which leaves the
    // right-hand strip free for the percent labels at width - 108.
    svg += axis(width - 104, double(most), QString());
    QStringList points;
    qint64 cumulative = 0;
    for (int index = 0; index < reasons.size(); ++index) {
        const qint64 count = -reasons.at(index).first;
        cumulative += count;
        const double share = 100.0 * double(cumulative) / double(failed);
        const int x = left + index * bar;
        // A count of 6 as the largest gives a scale of 8, so its bar is 200 * 6 / 8 = 150 px high.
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
                   .arg(colour(3))
                   .arg(x + bar / 2)
                   .arg(number(top + plot_height - h - 4));
        svg += QStringLiteral("<text class=\"reasonlabel\" x=\"%1\" y=\"%2\" "
                              "transform=\"rotate(35 %1 %2)\">%3</text></g>\n")
                   .arg(x + bar / 2 - 4)
                   .arg(top + plot_height + 14)
                   .arg(html(reasons.at(index).second));
        // The share has its own scale, where 100 percent is the full plot height: 60 percent lies
        // at y 104, whatever the count axis shows. The last point therefore reaches the top line.
        const double y = top + plot_height - plot_height * share / 100.0;
        points << QStringLiteral("%1,%2").arg(x + bar / 2).arg(number(y));
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" class=\"cumulative\"/>")
                   .arg(x + bar / 2)
                   .arg(number(y));
    }
    svg += QStringLiteral("<polyline class=\"cumulative\" points=\"%1\"/>\n")
               .arg(points.join(QLatin1Char(' ')));
    // The percent labels use the same heights as axis(), so one set of grid lines serves both
    // scales.
    for (int step = 0; step <= 4; ++step)
        svg += QStringLiteral("<text class=\"tick right\" x=\"%1\" y=\"%2\">%3%</text>")
                   .arg(width - 108)
                   .arg(number(top + plot_height - plot_height * step / 4.0 + 4))
                   .arg(step * 25);
    return svg + QStringLiteral("\n</svg>\n");
}

// Units per hour of the day as a station's rate: for each hour, the units a station served in
// it, on average over the days and stations that served in that hour; a sum over every day and
// station would grow with the days chosen.
QString hour_chart(const QList<Group> &groups, const UnitCounts &units)
{
    qint64 served[24] = {};
    int station_days[24] = {};
    for (const Group &group : groups) {
        bool ok = false;
        // The groups must come by hour_keys(), hour first. A key that is no number from 0 to 23 is
        // skipped, which also keeps the array index in range.
        const int hour = group.keys.value(0).toInt(&ok);
        if (!ok || hour < 0 || hour >= 24)
            continue;
        served[hour] += units.value(group.keys, group.counts.units);
        // Each group is one station on one day in this hour, so counting groups counts
        // station-days.
        ++station_days[hour];
    }
    double rates[24] = {};
    double most = 0;
    for (int hour = 0; hour < 24; ++hour) {
        // Units of 12, 9 and 7 over three station-days give 28 / 3, rounded to 9.3. Rounding here
        // rather than at output makes the bar's height agree with the number written on it. An
        // hour nobody served keeps 0 and avoids a division by zero.
        if (station_days[hour] > 0)
            rates[hour] = std::round(10.0 * double(served[hour]) / station_days[hour]) / 10.0;
        most = qMax(most, rates[hour]);
    }
    if (most == 0)
        return QStringLiteral("<p class=\"empty\">no units</p>\n");
    // A highest rate of 9.3 is raised to 10 and then to 12, so the tallest bar stays below the top
    // line and the grid values are whole.
    const qint64 scale = whole_scale(qint64(std::ceil(most)));
    constexpr int bar = 30;
    const int width = left + 24 * bar + 16;
    QString svg = svg_open(width, top + plot_height + 30,
                           QStringLiteral("units per hour of the day and station"));
    svg += axis(width, double(scale), QString());
    for (int hour = 0; hour < 24; ++hour) {
        const int x = left + hour * bar;
        const double h = plot_height * rates[hour] / double(scale);
        svg += QStringLiteral("<g class=\"hour\" data-hour=\"%1\" data-rate=\"%2\">"
                              "<title>%1:00-%1:59: %2 units per station (%3 units over %4 "
                              "station-days)</title>")
                   .arg(hour, 2, 10, QLatin1Char('0'))
                   .arg(number(rates[hour]))
                   .arg(served[hour])
                   .arg(station_days[hour]);
        // An hour without service still gets its group and its label, so the axis shows all 24
        // hours, but no bar and no value.
        if (station_days[hour] > 0)
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                                  "fill=\"%5\"/><text class=\"value\" x=\"%6\" y=\"%7\">%8</text>")
                       .arg(x + 2)
                       .arg(number(top + plot_height - h))
                       .arg(bar - 4)
                       .arg(number(h))
                       .arg(colour(0))
                       .arg(x + bar / 2)
                       .arg(number(top + plot_height - h - 4))
                       .arg(number(rates[hour]));
        svg += QStringLiteral("<text class=\"label\" x=\"%1\" y=\"%2\">%3</text></g>\n")
                   .arg(x + bar / 2)
                   .arg(top + plot_height + 16)
                   .arg(hour, 2, 10, QLatin1Char('0'));
    }
    return svg + QStringLiteral("</svg>\n");
}

// report_table() hands over its cells unescaped, so headers and cells are escaped here. A column
// counts as numeric when its header text is in right_aligned.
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

// Returns plain text, which page() escapes; escaping here as well would show entities to the
// reader.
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
    // An invalid date turns into an empty string, so an open end of the period is left out like an
    // empty text.
    add(QStringLiteral("from"), selection.since.toString(Qt::ISODate));
    add(QStringLiteral("up to"), selection.until.toString(Qt::ISODate));
    return QStringLiteral("Units: %1. Table by %2.")
        .arg(told.isEmpty() ? QStringLiteral("all") : told.join(QStringLiteral(", ")),
             by.join(QStringLiteral(", ")));
}

// The anchors matter to the bar labels: rotated by -90 degrees, "start" makes the text run up from
// its point and "end" makes it finish there. The raw string ends at the first closing parenthesis
// followed by a double quote, so the CSS must not contain that pair.
const char style[] = R"(
body { font-family: sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; }
svg text { font-family: sans-serif; font-size: 11px; fill: #222; }
svg .tick { text-anchor: end; fill: #666; } svg .tick.right { text-anchor: start; }
svg .label, svg .value { text-anchor: middle; }
svg .bar .value { text-anchor: start; font-size: 10px; } svg .bar .value.inside { text-anchor: end; fill: #fff; }
.legend .key { display: inline-block; margin: 2px 14px 2px 0; font-size: 13px; }
.legend .swatch { display: inline-block; width: 12px; height: 12px; margin-right: 5px;
  vertical-align: -1px; }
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

// Station and day, in that order, become day and station; an empty list becomes the day alone.
// yield_chart() and the page heading take everything after the first key as the series.
QStringList chart_keys(const QStringList &by)
{
    QStringList keys { QStringLiteral("day") };
    for (const QString &key : by) {
        if (key != QLatin1String("day"))
            keys << key;
    }
    return keys;
}

// The day and the station are not drawn; they split the groups so finely that hour_chart() can
// count station-days.
QStringList hour_keys()
{
    return { QStringLiteral("hour"), QStringLiteral("day"), QStringLiteral("station") };
}

// The fragments are filled in by one arg() call with eight strings, which replaces all the places
// at once. Chained calls would search the inserted fragments again and could take a percent sign
// with a digit in the data for a placeholder.
QString page(const QStringList &by, const record_report::Selection &selection,
             const QList<Group> &by_day, const QList<Group> &by_reason, const QList<Group> &by_hour,
             const QList<Group> &table_groups, const QList<UnitCounts> &units)
{
    const QStringList grouped = chart_keys(by).mid(1);
    const QString heading = grouped.isEmpty()
        ? QStringLiteral("Yield per day")
        : QStringLiteral("Yield per day and %1").arg(grouped.join(QStringLiteral(" / ")));
    const QString told = QStringLiteral("Each bar: its yield, of how many units.");
    // The policy forbids every fetch: a page that tried one would show it in the browser's
    // console, and the test reads it.
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
               "'none'; style-src 'unsafe-inline'\">\n"
               "<title>Velkora yield</title>\n<style>%1</style>\n</head>\n<body>\n"
               "<h1>Velkora firmware upgrade: yield</h1>\n"
               "<p class=\"selection\">%2</p>\n"
               "<h2>%3</h2>\n<p class=\"selection\">%8</p>\n<div id=\"yield\">%4</div>\n"
               "<h2>Failures by reason</h2>\n<div id=\"pareto\">%5</div>\n"
               "<h2>Units per hour of the day and station (mean over the days it served)</h2>\n"
               "<div id=\"hours\">%6</div>\n"
               "<h2>Report</h2>\n%7</body>\n</html>\n")
        .arg(QLatin1String(style), html(selection_text(by, selection)), html(heading),
             yield_chart(by_day, units.value(0)), pareto_chart(by_reason),
             hour_chart(by_hour, units.value(1)), table(by, table_groups), told);
}

bool write(const QString &url, const QStringList &by, const record_report::Selection &selection,
           const QString &path, QString *error)
{
    QList<QList<Group>> results;
    QList<UnitCounts> units;
    // The order of the groupings fixes the indexes used below: 0 for the yield chart, 1 for the
    // reasons (no keys, so one total), 2 for the hours and 3 for the table. If the first call
    // fails, the second is not made and its reason stays in error.
    if (!record_report::grouped(url, { chart_keys(by), {}, hour_keys(), by }, selection, &results,
                                error)
        || !record_report::unit_counts(url, { chart_keys(by), hour_keys() }, selection, &units,
                                       error))
        return false;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // before that leaves an earlier page as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(page(by, selection, results.at(0), results.at(1), results.at(2),
                           results.at(3), units)
                          .toUtf8())
            < 0
        || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace yield_page
