/*
 * Keeps one entry per port from the station's signals and turns them into a text block: a table of
 * slots, a totals line, a key help line and added lines. The signal handlers change an entry or
 * the tally and then call changed(), which draws at once or arms a one-shot timer, so bursts of
 * progress share a redraw. Handlers that start or stop a slot's serving clock also call
 * busy_changed(), which keeps the time behind the units per hour. Keys go the other way: key()
 * picks a slot and emits a command as text. follow() connects the signals and starts the clocks;
 * after close() nothing is drawn any more.
 */
#include "headless/liveview.h"

#include "headless/stepreporter.h"
#include "records/unitrecord.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

// Ports in the order of the bus and its hubs: "1-2.10" after "1-2.9".
bool port_before(const QString &a, const QString &b)
{
    static const QRegularExpression separator(QStringLiteral("[-.]"));
    const QStringList left = a.split(separator);
    const QStringList right = b.split(separator);
    // The first part that differs decides. "1-2.10" against "1-2.9" splits into 1, 2, 10 and 1, 2,
    // 9: the first two are equal, and 10 < 9 is false, where a comparison as text would put "10"
    // first.
    for (int i = 0; i < qMin(left.size(), right.size()); ++i) {
        bool left_number = false;
        bool right_number = false;
        const int l = left.at(i).toInt(&left_number);
        const int r = right.at(i).toInt(&right_number);
        if (left_number && right_number && l != r)
            return l < r;
        if (!(left_number && right_number) && left.at(i) != right.at(i))
            return left.at(i) < right.at(i);
    }
    // With all shared parts equal the shorter path comes first, so "1-2" stands before "1-2.1".
    return left.size() < right.size();
}

QString seconds_text(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

// Rows of cells as lines, each column as wide as its widest cell and at least its width given
// (so that columns do not jump as phases change); the columns named right aligned, the last one
// not padded.
QStringList table_lines(const QList<QStringList> &rows, QList<int> widths,
                        const QList<int> &right_aligned)
{
    // Every row is measured before any is padded, since a wide cell in the last row widens its
    // column in the first. Columns without a given width start at 0; widths is a copy, so the
    // caller's list stays as it was.
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column) {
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
            if (column == row.size() - 1)
                cells << cell;
            else if (right_aligned.contains(column))
                cells << cell.rightJustified(widths.at(column));
            else
                cells << cell.leftJustified(widths.at(column));
        }
        lines << cells.join(QStringLiteral("  "));
    }
    return lines;
}

} // namespace

LiveView::LiveView(StepReporter &reporter, SlotLabel label, QObject *parent)
    : QObject(parent), m_reporter(reporter), m_label(std::move(label))
{
    // Redraws every second even without a signal, so that the elapsed times keep moving.
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &LiveView::draw);
    // Fires once for a change that came too soon after the last drawing; changed() sets its delay.
    m_pending.setSingleShot(true);
    connect(&m_pending, &QTimer::timeout, this, &LiveView::draw);
}

void LiveView::follow(const Station &station)
{
    connect(&station, &Station::unit_waiting, this, &LiveView::waiting);
    // Queued from the units' threads, in the order they happened.
    connect(&station, &Station::unit_phase, this, &LiveView::phase);
    connect(&station, &Station::unit_served, this, &LiveView::served);
    connect(&station, &Station::unit_gone, this, &LiveView::gone);
    connect(&station, &Station::unit_served_before, this, &LiveView::served_before);
    connect(&station, &Station::units_changed, this, &LiveView::units);
    connect(&station, &Station::tally_changed, this, &LiveView::tally);
    connect(&station, &Station::slot_state_changed, this, &LiveView::slot_state);
    connect(&station, &Station::closing, this, &LiveView::close);
    // The running time in the totals counts from here; text() shows it as 0 before.
    m_running.start();
    m_tick.start();
    draw();
}

QString LiveView::duration_text(qint64 ms)
{
    // Negative times count as 0 and fractions of a second are dropped: 59999 ms gives "0:59",
    // 3725000 ms gives "1:02:05".
    const qint64 s = qMax<qint64>(ms, 0) / 1000;
    const QLatin1Char zero('0');
    if (s < 3600)
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, zero);
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, zero)
        .arg(s % 60, 2, 10, zero);
}

QString LiveView::totals_text(const Station::Tally &tally, qint64 served_ms, qint64 running_ms,
                              const UnitTally &units)
{
    const int done = tally.value(Outcome::done);
    const int current = tally.value(Outcome::already_current);
    const int interrupted = tally.value(Outcome::interrupted);
    int failed = 0;
    QStringList reasons;
    for (auto count = tally.cbegin(); count != tally.cend(); ++count) {
        // Whatever is neither passed nor interrupted counts as failed and is listed by name, so
        // the numbers in the parentheses add up to the failed count.
        if (passed(count.key()) || count.key() == Outcome::interrupted || count.value() == 0)
            continue;
        failed += count.value();
        reasons << QStringLiteral("%1 %2").arg(name_of(count.key())).arg(count.value());
    }
    QString text = QStringLiteral("passed %1, already current %2, failed %3")
                       .arg(done)
                       .arg(current)
                       .arg(failed);
    if (!reasons.isEmpty())
        text += QStringLiteral(" (") + reasons.join(QStringLiteral(", ")) + QLatin1Char(')');
    if (interrupted > 0)
        text += QStringLiteral(", interrupted %1").arg(interrupted);
    // Only done and failed units enter the yield: 47 done and 3 failed give 94.0%, however many
    // were already current or interrupted. With neither, a dash avoids the division by zero.
    text += QStringLiteral(", yield ")
        + (done + failed > 0
               ? QString::number(100.0 * done / (done + failed), 'f', 1) + QLatin1Char('%')
               : QStringLiteral("-"));
    if (units.units() > 0)
        text += QStringLiteral(", ") + units.text();
    // The rate divides by the time in which units were served, not by the running time, so idle
    // hours do not lower it: 30 ended units in 1800000 ms give 60.0 units/h. Interrupted units are
    // left out.
    const int ended = done + current + failed;
    text += QStringLiteral(", %1 units/h, running %2")
                .arg(ended > 0 && served_ms > 0
                         ? QString::number(ended * 3600000.0 / double(served_ms), 'f', 1)
                         : QStringLiteral("-"),
                     duration_text(running_ms));
    return text;
}

void LiveView::waiting(const QString &port_path, const QString &serial)
{
    // The first mention of a port creates its entry. Entries are not removed later, so a slot
    // keeps its row when its unit leaves.
    Slot &slot = m_slots[port_path];
    slot.serial = serial;
    slot.phase = QStringLiteral("waiting");
    slot.percent = -1;
    // Waiting is not serving: an invalid clock leaves the time column empty and keeps the slot out
    // of the busy time.
    slot.serving.invalidate();
    busy_changed();
    changed(true);
}

void LiveView::phase(const QString &port_path, const QString &phase, int percent)
{
    Slot &slot = m_slots[port_path];
    // A new phase, or the tool's bar starting, shows at once; the bar's progress in time.
    const bool at_once = slot.phase != phase || (slot.percent < 0) != (percent < 0);
    slot.phase = phase;
    slot.percent = percent;
    // The clock starts with the unit's first phase and runs on through the later ones, so the time
    // shown is that of the whole unit.
    if (!slot.serving.isValid()) {
        slot.serving.start();
        busy_changed();
    }
    changed(at_once);
}

void LiveView::served(const UnitRecord &told)
{
    Slot &slot = m_slots[told.port_path];
    slot.serial = told.serial;
    slot.phase = QStringLiteral("finished");
    slot.percent = -1;
    slot.serving.invalidate();
    // The duration comes from the record, not from the slot's clock, which has just been
    // invalidated.
    slot.last_result = QStringLiteral("%1 %2 %3")
                           .arg(result_text(told.outcome), name_of(told.outcome),
                                seconds_text(told.duration_ms()));
    busy_changed();
    changed(true);
}

void LiveView::served_before(const QString &port_path, const QString &serial)
{
    Slot &slot = m_slots[port_path];
    slot.serial = serial;
    slot.phase = QStringLiteral("served before the restart");
    slot.percent = -1;
    slot.serving.invalidate();
    busy_changed();
    changed(true);
}

void LiveView::gone(const QString &port_path)
{
    Slot &slot = m_slots[port_path];
    // The last result and the slot's state stay, so the outcome can still be read after the unit
    // is unplugged.
    slot.serial.clear();
    slot.phase = QStringLiteral("empty");
    slot.percent = -1;
    slot.serving.invalidate();
    busy_changed();
    changed(true);
}

void LiveView::busy_changed()
{
    // Expects the slot's clock to be changed already. Overlapping units count once: two slots
    // serving side by side for 60 s add 60 s, not 120.
    const bool busy = std::any_of(m_slots.cbegin(), m_slots.cend(),
                                  [](const Slot &slot) { return slot.serving.isValid(); });
    if (busy && !m_busy.isValid()) {
        m_busy.start();
    } else if (!busy && m_busy.isValid()) {
        // Added up before the clock is invalidated, as its elapsed time is lost afterwards.
        m_busy_ms += m_busy.elapsed();
        m_busy.invalidate();
    }
}

qint64 LiveView::served_ms() const
{
    // Includes the busy period still going on, so the rate does not wait for its end.
    return m_busy_ms + (m_busy.isValid() ? m_busy.elapsed() : 0);
}

void LiveView::slot_state(const QString &port_path, Station::SlotState state)
{
    // A slot may be taken out of service before any unit was seen there.
    if (!m_slots.contains(port_path))
        m_slots[port_path].phase = QStringLiteral("empty");
    m_slots[port_path].state = state;
    changed(true);
}

QStringList LiveView::ports() const
{
    QStringList ports = m_slots.keys();
    // The position in this order is the number shown in the table and the one key() accepts, so
    // both must take their ports from here.
    std::sort(ports.begin(), ports.end(), port_before);
    return ports;
}

void LiveView::take_keys()
{
    m_keys = true;
    changed(true);
}

void LiveView::key(const QString &key)
{
    const QStringList shown = ports();
    bool number = false;
    const int index = key.toInt(&number);
    // The choice is kept as a port, not as a number, so it stays on the same slot when a new port
    // shifts the rows. A number outside the table changes nothing.
    if (number && index >= 1 && index <= shown.size()) {
        m_chosen = shown.at(index - 1);
        changed(true);
        return;
    }
    if (m_chosen.isEmpty())
        return;
    // The state only selects the command: "p" on a paused slot asks to resume, on one in another
    // state to pause. The table changes when the station reports the new state through
    // slot_state().
    const Station::SlotState state = m_slots.value(m_chosen).state;
    const QString key_lower = key.toLower();
    if (key_lower == QLatin1String("r"))
        emit command(QStringLiteral("retry ") + m_chosen);
    else if (key_lower == QLatin1String("p"))
        emit command((state == Station::SlotState::paused ? QStringLiteral("resume ")
                                                          : QStringLiteral("pause "))
                     + m_chosen);
    else if (key_lower == QLatin1String("o"))
        emit command(
            (state == Station::SlotState::out ? QStringLiteral("resume ") : QStringLiteral("out "))
            + m_chosen);
}

QString LiveView::cut(const QString &text, int width)
{
    if (text.size() <= width)
        return text;
    // One place is kept for the ellipsis: "abcdefg" cut to 5 becomes "abcd" and the ellipsis.
    return text.left(qMax(0, width - 1)) + QChar(0x2026);
}

void LiveView::tally(const Station::Tally &tally)
{
    m_tally = tally;
    changed(true);
}

void LiveView::close()
{
    if (m_closed)
        return;
    m_tick.stop();
    m_pending.stop();
    // Handed over directly, and before m_closed is set, because draw() does nothing once the view
    // is closed.
    m_reporter.show_in_place(text(), StepReporter::InPlace::kept);
    m_closed = true;
}

void LiveView::changed(bool at_once)
{
    if (m_closed)
        return;
    // If the interval were 500 ms and 120 had passed, the timer would wait the remaining 380. A
    // timer already running is left alone; restarting it at each change could put the drawing off
    // again and again.
    if (at_once || !m_drawn.isValid() || m_drawn.elapsed() >= redraw_interval_ms)
        draw();
    else if (!m_pending.isActive())
        m_pending.start(int(redraw_interval_ms - m_drawn.elapsed()));
}

void LiveView::add_line(std::function<QString()> line)
{
    // The function is called at each drawing, so its line stays current; what it refers to must
    // live as long as the view may draw.
    m_lines << std::move(line);
}

void LiveView::draw()
{
    if (m_closed)
        return;
    // This drawing shows the held-back change too, so its timer is no longer needed.
    m_pending.stop();
    m_drawn.start();
    m_reporter.show_in_place(text(), StepReporter::InPlace::redrawn);
}

QString LiveView::text() const
{
    QStringList lines;
    if (m_slots.isEmpty()) {
        lines << QStringLiteral("no unit in its bootloader yet");
    } else {
        const QStringList ports = this->ports();
        QList<QStringList> rows {
            { QStringLiteral("#"), QStringLiteral("slot"), QStringLiteral("port"),
              QStringLiteral("state"), QStringLiteral("serial"), QStringLiteral("phase"),
              QStringLiteral("%"), QStringLiteral("time"), QStringLiteral("last result") }
        };
        for (int index = 0; index < ports.size(); ++index) {
            const QString &port = ports.at(index);
            // The ports are the keys of m_slots, so the lookup finds an entry and can be
            // dereferenced without a check.
            const Slot &slot = *m_slots.constFind(port);
            // Escaped before the columns are measured: what a device reports is shown as text.
            // A long label is cut, so that the columns after it stay on the terminal.
            rows << QStringList {
                (m_keys && port == m_chosen ? QStringLiteral(">") : QString())
                    + QString::number(index + 1),
                cut(StepReporter::plain(m_label(port)), label_width),
                StepReporter::plain(port),
                Station::state_name(slot.state),
                slot.serial.isEmpty() ? QStringLiteral("-") : StepReporter::plain(slot.serial),
                slot.phase,
                slot.percent >= 0 ? QString::number(slot.percent) + QLatin1Char('%') : QString(),
                slot.serving.isValid() ? duration_text(slot.serving.elapsed()) : QString(),
                slot.last_result.isEmpty() ? QStringLiteral("-") : slot.last_result,
            };
        }
        // ">9", "out of service", "awaiting restart", "100%", "59:59".
        lines = table_lines(rows, { 2, 0, 0, 14, 0, 16, 4, 5 }, { 6, 7 });
    }
    lines << totals_text(m_tally, served_ms(), m_running.isValid() ? m_running.elapsed() : 0,
                         m_units);
    if (m_keys)
        lines << QStringLiteral("keys: 1-9 choose a slot (%1), r retry its failed unit, "
                                "p pause/resume, o out of service/back")
                     .arg(m_chosen.isEmpty() ? QStringLiteral("none chosen")
                                             : StepReporter::plain(m_label(m_chosen)));
    for (const auto &line : m_lines) {
        // An empty result leaves the line out for this drawing only.
        const QString shown = line();
        if (!shown.isEmpty())
            lines << StepReporter::plain(shown);
    }
    return lines.join(QLatin1Char('\n'));
}
