#pragma once
// The live view's table of slots, laid out for the terminal it is drawn on: as full as fits the
// width (the outcome before the phase, so that a cut line loses the clock first), and no taller
// than the room it has: slots that need nothing of the operator are folded into a line, and
// what still does not fit takes turns, under one header.

#include <QList>
#include <QString>
#include <QStringList>

class SlotTable {
public:
    struct Row {
        // "3", or ">3" for the slot the keys act on.
        QString number;
        QString label;
        QString port;
        // "ready", "paused", "out".
        QString state;
        QString serial;
        // "PASS done", and its time apart ("7.4 s"), dropped first when space is short.
        QString last_result;
        QString last_time;
        QString phase;
        QString percent;
        QString time;
        // Nothing to do there: no unit, or its unit passed and waits to be unplugged.
        enum class Quiet { no, empty, passed };
        Quiet quiet = Quiet::no;
    };

    // The header and the rows as lines no wider than width (as far as cutting the label and
    // dropping the port can make them), at most max_lines of them. Page chooses which rows are
    // shown when they take turns.
    static QStringList lines(const QList<Row> &rows, int width, int max_lines, int page);

    // The slot numbers as ranges: "1 3-5 9".
    static QString numbers_text(const QList<int> &numbers);

    // A line wrapped at its separators to the width, the lines after the first indented.
    static QStringList wrapped(const QString &line, int width,
                               const QString &separator = QStringLiteral(", "));

private:
    struct Form {
        int gap;
        int label_width;
        bool last_time;
        bool port;
        // Columns kept at their widest phase, so that they do not jump as phases change.
        bool steady = false;
    };
    static QStringList laid_out(const QList<Row> &rows, const Form &form);
    static QString fold_line(const QList<Row> &rows, Row::Quiet quiet);
};
