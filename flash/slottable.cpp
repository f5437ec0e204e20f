/*
 * Turns the slots' rows into plain text lines for a given width and height. The height is settled
 * first: quiet rows are folded into summary lines, then what is still too long is shown page by
 * page. Only then are the forms tried in turn until the table fits the width. Nothing is kept
 * between calls, so rows take turns only as the caller passes another page.
 */
#include "flash/slottable.h"

#include <algorithm>

namespace {

QString cut(const QString &text, int width)
{
    if (text.size() <= width)
        return text;
    // The ellipsis takes one of the places: a label of 12 characters cut to 8 keeps 7.
    return text.left(qMax(0, width - 1)) + QChar(0x2026);
}

int widest(const QStringList &lines)
{
    int width = 0;
    for (const QString &line : lines)
        width = qMax(width, int(line.size()));
    return width;
}

// Rows of cells as lines, each column as wide as its widest cell and at least its width given
// (so that columns do not jump as phases change); the columns named right aligned, trailing
// blanks dropped.
QStringList table_lines(const QList<QStringList> &rows, QList<int> widths,
                        const QList<int> &right_aligned, int gap)
{
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column) {
            // Columns beyond the widths given start at 0, so the list may be shorter than a row.
            if (widths.size() <= column)
                widths << 0;
            widths[column] = qMax(widths.at(column), int(row.at(column).size()));
        }
    }
    QStringList lines;
    for (const QStringList &row : rows) {
        QStringList cells;
        for (int column = 0; column < row.size(); ++column) {
            const QString &cell = row.at(column);
            if (right_aligned.contains(column))
                cells << cell.rightJustified(widths.at(column));
            else
                cells << cell.leftJustified(widths.at(column));
        }
        QString line = cells.join(QString(gap, QLatin1Char(' ')));
        // Done before the table is measured, so padding at a line's end does not count against the
        // width.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        lines << line;
    }
    return lines;
}

} // namespace

QStringList SlotTable::laid_out(const QList<Row> &rows, const Form &form)
{
    QStringList header { QStringLiteral("#"), QStringLiteral("slot") };
    if (form.port)
        header << QStringLiteral("port");
    header << QStringLiteral("state") << QStringLiteral("serial") << QStringLiteral("last result")
           << QStringLiteral("phase") << QStringLiteral("%") << QStringLiteral("time");
    // The header is laid out as a row like the others, so its titles widen their columns too; each
    // row below must add its cells in the same order.
    QList<QStringList> cells { header };
    for (const Row &row : rows) {
        QStringList line { row.number, cut(row.label, form.label_width) };
        if (form.port)
            line << row.port;
        QString last = row.last_result;
        if (form.last_time && !row.last_time.isEmpty())
            last += QLatin1Char(' ') + row.last_time;
        line << row.state << row.serial << last << row.phase << row.percent << row.time;
        cells << line;
    }
    // The port column moves % and time from columns 6 and 7 to 7 and 8.
    const int shift = form.port ? 1 : 0;
    // ">9", "paused", "waiting for the record", "100%", "59:59".
    QList<int> widths { form.steady ? 2 : 0, 0 };
    if (form.port)
        widths << 0;
    if (form.steady)
        widths << 6 << 0 << 0 << 12 << 4 << 5;
    return table_lines(cells, widths, { 6 + shift, 7 + shift }, form.gap);
}

QStringList SlotTable::lines(const QList<Row> &rows, int width, int max_lines, int page)
{
    // The port is worth its column only where some label differs from it.
    const bool port = std::any_of(rows.cbegin(), rows.cend(),
                                  [](const Row &row) { return row.label != row.port; });
    // Tried from the roomiest down: gap and label shrink first, then the port column goes, and
    // labels of 8 come last.
    const QList<Form> forms {
        { 2, 20, true, port },   { 1, 16, true, port },  { 1, 12, false, port },
        { 1, 12, false, false }, { 1, 8, false, false },
    };

    QList<Row> shown = rows;
    QStringList folds;
    max_lines = qMax(max_lines, 3);
    if (shown.size() + 1 > max_lines) {
        // Empty slots are folded only if folding the passed ones was not enough: 12 rows, 4 of
        // them passed, on 10 lines become a header, 8 rows and one fold.
        for (const Row::Quiet quiet : { Row::Quiet::passed, Row::Quiet::empty }) {
            const QString fold = fold_line(shown, quiet);
            if (fold.isEmpty())
                continue;
            folds << fold;
            shown.erase(std::remove_if(shown.begin(), shown.end(),
                                       [quiet](const Row &row) { return row.quiet == quiet; }),
                        shown.end());
            if (shown.size() + 1 + folds.size() <= max_lines)
                break;
        }
    }
    QString turns;
    const int room = max_lines - 1 - int(folds.size());
    if (shown.size() > room) {
        // One line tells which rows are shown; the rows take turns page by page.
        const int per_page = qMax(1, room - 1);
        // Rounded up, so a last, shorter page counts. With 10 rows and room for 5, a page holds 4
        // and there are 3 pages; page 2 shows rows 9-10, page 3 starts over. The page must not be
        // negative, or the slice would begin before the first row.
        const int pages = (int(shown.size()) + per_page - 1) / per_page;
        const int first = (page % pages) * per_page;
        const int last = qMin(int(shown.size()), first + per_page);
        turns = QStringLiteral("rows %1-%2 of %3 shown, the others in turn")
                    .arg(first + 1)
                    .arg(last)
                    .arg(shown.size());
        // Cut only after the text above has taken the full count.
        shown = shown.mid(first, last - first);
    }

    QStringList table;
    // Widths come from the rows left after folding and paging. If no form fits, the last one
    // stands.
    for (const Form &form : forms) {
        table = laid_out(shown, form);
        if (widest(table) <= width)
            break;
    }
    table << folds;
    if (!turns.isEmpty())
        table << turns;
    return table;
}

QString SlotTable::fold_line(const QList<Row> &rows, Row::Quiet quiet)
{
    QList<int> numbers;
    for (const Row &row : rows) {
        if (row.quiet == quiet)
            numbers << row.number.toInt();
    }
    // An empty text tells lines() to spend no line on this kind.
    if (numbers.isEmpty())
        return QString();
    return (quiet == Row::Quiet::passed ? QStringLiteral("passed, to unplug: ")
                                        : QStringLiteral("empty: "))
        + numbers_text(numbers);
}

// Joins neighbours into ranges: 1, 2, 3, 5, 8, 9 gives "1-3 5 8-9". Only ascending runs are
// joined.
QString SlotTable::numbers_text(const QList<int> &numbers)
{
    QStringList parts;
    for (int i = 0; i < numbers.size();) {
        int j = i;
        while (j + 1 < numbers.size() && numbers.at(j + 1) == numbers.at(j) + 1)
            ++j;
        parts << (j > i ? QStringLiteral("%1-%2").arg(numbers.at(i)).arg(numbers.at(j))
                        : QString::number(numbers.at(i)));
        i = j + 1;
    }
    return parts.join(QLatin1Char(' '));
}

QStringList SlotTable::wrapped(const QString &line, int width, const QString &separator)
{
    // A line broken at ", " keeps its comma.
    const QString kept = separator.trimmed();
    QStringList lines;
    QString current;
    for (const QString &part : line.split(separator)) {
        if (current.isEmpty()) {
            // The room checked includes the kept comma, in case the line breaks next: at width 11,
            // "aaaa, bbbb, cc" gives "aaaa, bbbb," and an indented "cc". A part too long by itself
            // is not broken.
            current = (lines.isEmpty() ? QString() : QStringLiteral("  ")) + part;
        } else if (current.size() + separator.size() + part.size() + kept.size() <= width) {
            current += separator + part;
        } else {
            lines << current + kept;
            current = QStringLiteral("  ") + part;
        }
    }
    lines << current;
    return lines;
}
