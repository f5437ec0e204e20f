// The yield page's charts for what a line has after a few months: many days and groups, large
// counts, bars from 0 to 100 %. No database: the page is made from groups given here.

#include "reports/yieldpage.h"

#include <QtTest>

using record_report::Group;
using record_report::UnitCounts;

namespace {

constexpr int days = 90;
constexpr int orders = 12;
// The widest any chart may be; a bar value's 10 px digits are at most 6.4 px wide.
constexpr int widest = 960;
constexpr double char_width = 6.4;
// The plot's bottom line: the top margin and the plot's height.
constexpr double plot_bottom = 224;

QString day(int index)
{
    return QDate(2026, 1, 1).addDays(index).toString(Qt::ISODate);
}

QString order(int index)
{
    return QStringLiteral("WO-%1").arg(index + 1);
}

} // namespace

class tst_YieldPage : public QObject {
    Q_OBJECT

private slots:
    void manyDaysAndGroups();
};

// 90 days of 12 work orders, yields from 0 to 100 % and up to 12 345 units a bar: the charts
// wrap rather than widen, every bar's value stays inside its chart, each day is labelled once,
// every work order has a colour of its own, and no axis shows a number in scientific notation.
void tst_YieldPage::manyDaysAndGroups()
{
    QList<Group> by_day;
    UnitCounts units;
    for (int d = 0; d < days; ++d) {
        for (int o = 0; o < orders; ++o) {
            Group group { { day(d), order(o) }, {} };
            group.counts.passed = (d * orders + o) % 11;
            group.counts.failed = 10 - group.counts.passed;
            group.counts.units = group.counts.passed + group.counts.failed;
            by_day << group;
            units.insert(group.keys, d == 0 ? 12345 : group.counts.units);
        }
    }
    Group reasons { {}, {} };
    reasons.counts.failed_by_reason = { { QStringLiteral("write_failed"), 12000 },
                                        { QStringLiteral("read_back_differs"), 333 } };
    const QString page = yield_page::page({ QStringLiteral("work-order") }, {}, by_day, { reasons },
                                          {}, {}, { units, {} });

    auto svg = QRegularExpression(QStringLiteral("<svg [^>]*width=\"(\\d+)\"")).globalMatch(page);
    int charts = 0;
    while (svg.hasNext()) {
        const int width = svg.next().captured(1).toInt();
        QVERIFY2(width <= widest, qPrintable(QString::number(width)));
        ++charts;
    }
    // Several yield charts under one another, the Pareto chart.
    QVERIFY2(charts > 3, qPrintable(QString::number(charts)));

    for (int d = 0; d < days; ++d)
        QCOMPARE(page.count(QStringLiteral(">%1</text>").arg(day(d))), 1);

    QHash<QString, QString> fills;
    auto bar
        = QRegularExpression(
              QStringLiteral("<g class=\"bar\" data-day=\"[^\"]*\" data-group=\"([^\"]*)\" "
                             "data-yield=\"[^\"]*\" data-units=\"(\\d+)\">.*?"
                             "<rect [^>]*y=\"([0-9.]+)\"[^>]*height=\"([0-9.]+)\" "
                             "fill=\"([^\"]+)\"/><text class=\"value( inside)?\" x=\"[0-9.]+\" "
                             "y=\"([0-9.]+)\"[^>]*>([^<]*)</text></g>"))
              .globalMatch(page);
    int bars = 0;
    while (bar.hasNext()) {
        const QRegularExpressionMatch match = bar.next();
        ++bars;
        const QString group = match.captured(1);
        QVERIFY2(fills.value(group, match.captured(5)) == match.captured(5), qPrintable(group));
        fills.insert(group, match.captured(5));
        const double bar_top = match.captured(3).toDouble();
        const double y = match.captured(7).toDouble();
        const double length = char_width * match.captured(8).size();
        QVERIFY(match.captured(8).endsWith(QStringLiteral(" of ") + match.captured(2)));
        // Rotated, the text runs up from y above the bar, or down from y inside it.
        if (match.captured(6).isEmpty())
            QVERIFY2(y - length >= 0, qPrintable(match.captured(0)));
        else
            QVERIFY2(y + length <= plot_bottom && y >= bar_top, qPrintable(match.captured(0)));
    }
    QCOMPARE(bars, days * orders);
    QCOMPARE(fills.size(), orders);
    QCOMPARE(QSet<QString>(fills.cbegin(), fills.cend()).size(), orders);

    QVERIFY2(!page.contains(QRegularExpression(QStringLiteral("\\de[+-]\\d"))),
             qPrintable(page.mid(
                 page.indexOf(QRegularExpression(QStringLiteral("\\de[+-]\\d"))) - 200, 400)));
    QVERIFY(page.contains(QStringLiteral(">12000</text>")));
}

QTEST_GUILESS_MAIN(tst_YieldPage)
#include "tst_yieldpage.moc"
