/*
 * Keeps a picture of a running station on the terminal: one row per port, totals below, and a
 * warning above while records cannot be written. follow() connects the station's signals to
 * handlers that update a slot or a shared field and then ask for a redraw, at once or a little
 * later; draw() has text() compose the whole picture anew for the reporter. Keys go the other way:
 * key() turns them into a chosen slot or a command() text, and a slot's state changes here only
 * when the station reports it. After close() nothing more is drawn.
 */
#include "flash/liveview.h"

#include "flash/platformconsole.h"
#include "flash/stepreporter.h"
#include "records/unitrecord.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

// A rate is told from this many units with an outcome, served over this long.
constexpr int rate_units = 3;
constexpr qint64 rate_ms = 60000;

// Ports in the order of the bus and its hubs: "1-2.10" after "1-2.9".
bool port_before(const QString &a, const QString &b)
{
    static const QRegularExpression separator(QStringLiteral("[-.]"));
    const QStringList left = a.split(separator);
    const QStringList right = b.split(separator);
    // Parts are compared as numbers only when both are numbers: "1-2.10" and "1-2.9" first differ
    // at 10 against 9, where text order would put "10" first.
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
    // With all shared parts equal the shorter path comes first, so a hub's port "1-2" stands
    // before "1-2.1".
    return left.size() < right.size();
}

QString seconds_text(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace

LiveView::LiveView(StepReporter &reporter, SlotLabel label, QObject *parent)
    : QObject(parent), m_reporter(reporter), m_label(std::move(label))
{
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &LiveView::draw);
    m_pending.setSingleShot(true);
    connect(&m_pending, &QTimer::timeout, this, &LiveView::draw);
    m_digits_timer.setSingleShot(true);
    m_digits_timer.setInterval(digits_ms);
    // Letting the time run out is the same as pressing Enter: key() then settles the number typed
    // so far.
    connect(&m_digits_timer, &QTimer::timeout, this, [this] { key(QStringLiteral("\r")); });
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
    connect(&station, &Station::records_blocked, this, &LiveView::records_blocked);
    connect(&station, &Station::closing, this, &LiveView::close);
    m_running.start();
    m_turns.start();
    // The tick redraws each second even when no signal arrives, which keeps the running times
    // moving.
    m_tick.start();
    draw();
}

QString LiveView::duration_text(qint64 ms)
{
    // Parts of a second are dropped and a negative time counts as zero. 65000 ms gives "1:05";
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
        // What neither passed nor was interrupted is a failure, listed by its own name, so a new
        // outcome shows up here without a change.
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
    // Yield weighs done against failed only. With 18 done, 5 already current and 2 failed it is 18
    // of 20, or 90.0%; with neither done nor failed units a dash avoids dividing by zero.
    text += QStringLiteral(", yield ")
        + (done + failed > 0
               ? QString::number(100.0 * done / (done + failed), 'f', 1) + QLatin1Char('%')
               : QStringLiteral("-"));
    if (units.units() > 0)
        text += QStringLiteral(", ") + units.text();
    // Units already current count towards the rate, interrupted ones do not. 25 ended units in
    // 1800000 ms of serving give 50.0 units/h.
    const int ended = done + current + failed;
    // A rate from a unit or two, or from seconds, is no rate the line runs at.
    const bool rate_known = ended >= rate_units && served_ms >= rate_ms;
    text += QStringLiteral(", %1 units/h, running %2")
                .arg(rate_known ? QString::number(ended * 3600000.0 / double(served_ms), 'f', 1)
                                : QStringLiteral("-"),
                     duration_text(running_ms));
    return text;
}

void LiveView::waiting(const QString &port_path, const QString &serial)
{
    settle(m_slots[port_path], serial, QStringLiteral("waiting"));
}

// The common end of serving: whatever a slot turns to when no work runs on it, its bar and clock
// are cleared here. The clock must be invalidated before busy_changed(), which looks at it. The
// last result and the slot's state are left alone.
void LiveView::settle(Slot &slot, const QString &serial, const QString &phase)
{
    slot.serial = serial;
    slot.phase = phase;
    slot.percent = -1;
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
    // The clock starts with the first phase and runs on through later ones, so the time shown is
    // for the whole unit, not for the current phase.
    if (!slot.serving.isValid()) {
        slot.serving.start();
        busy_changed();
    }
    changed(at_once);
}

void LiveView::served(const UnitRecord &told)
{
    // The result fields are filled before settle(), since that draws at once and would otherwise
    // show the previous unit's result.
    Slot &slot = m_slots[told.port_path];
    slot.last_result
        = QStringLiteral("%1 %2").arg(result_text(told.outcome), name_of(told.outcome));
    slot.last_time = seconds_text(told.duration_ms());
    slot.last_passed = passed(told.outcome);
    settle(slot, told.serial, QStringLiteral("finished"));
}

void LiveView::served_before(const QString &port_path, const QString &serial)
{
    settle(m_slots[port_path], serial, QStringLiteral("served before the restart"));
}

void LiveView::gone(const QString &port_path)
{
    // The slot is emptied, not removed: its last result stays in view and the numbers of the other
    // slots do not shift.
    settle(m_slots[port_path], QString(), QStringLiteral("empty"));
}

void LiveView::busy_changed()
{
    // Measures the time in which at least one slot is serving, so overlaps count once: one unit
    // from 0 to 40 s and another from 20 to 60 s add 60 s, not 80.
    const bool busy = std::any_of(m_slots.cbegin(), m_slots.cend(),
                                  [](const Slot &slot) { return slot.serving.isValid(); });
    if (busy && !m_busy.isValid()) {
        m_busy.start();
    } else if (!busy && m_busy.isValid()) {
        m_busy_ms += m_busy.elapsed();
        m_busy.invalidate();
    }
}

qint64 LiveView::served_ms() const
{
    // Adds the stretch still running, which busy_changed() puts into the sum only when the last
    // slot stops serving.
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
    // This order defines the slot numbers. The rows and choose() both take it from here, so that a
    // typed number means the row that shows it.
    QStringList ports = m_slots.keys();
    std::sort(ports.begin(), ports.end(), port_before);
    return ports;
}

void LiveView::take_keys()
{
    // Turns on only the key help and the mark on the chosen row; key() itself does not ask for it.
    m_keys = true;
    changed(true);
}

void LiveView::key(const QString &key)
{
    // With 12 slots, "1" waits because 10 to 12 are still possible, while "2" is chosen at once
    // since 20 is too many. With 9 slots or fewer, 1 to 9 never wait.
    const int count = int(m_slots.size());
    if (key.size() == 1 && key.at(0).isDigit()) {
        m_digits += key;
        // A number a further digit could still make a slot's waits for it, or for Enter.
        if (m_digits.toInt() * 10 <= count) {
            m_digits_timer.start();
            changed(true);
        } else {
            choose(m_digits.toInt());
        }
        return;
    }
    // Another key ends a number still being typed. Enter is used up by that; a letter goes on to
    // act on the slot just chosen, so "1" then "r" retries slot 1.
    if (!m_digits.isEmpty()) {
        const bool enter = key == QLatin1String("\r") || key == QLatin1String("\n");
        choose(m_digits.toInt());
        if (enter)
            return;
    }
    if (m_chosen.isEmpty())
        return;
    // The p and o keys toggle by the state last reported: "resume" leads back from both paused and
    // out. Nothing is changed here, so a second press before the station answers sends the same
    // command again.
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

void LiveView::choose(int number)
{
    m_digits.clear();
    m_digits_timer.stop();
    const QStringList shown = ports();
    // The port is kept, not the number, so the choice stays on its slot when a new port shifts the
    // numbering. A number out of range leaves the earlier choice as it was.
    if (number >= 1 && number <= shown.size())
        m_chosen = shown.at(number - 1);
    changed(true);
}

void LiveView::records_blocked(const QString &error, const QStringList &waiting_ports)
{
    // An empty error means that records can be written again: the warning and the held rows depend
    // on this text alone.
    m_records_error = error;
    m_records_waiting = waiting_ports;
    changed(true);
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
    // The last picture is drawn before m_closed is set and not through draw(), because it is to be
    // kept on the screen. Signals that arrive afterwards still update the slots but no longer
    // reach the reporter.
    m_reporter.show_in_place(text(platform_console::terminal_size()), StepReporter::InPlace::kept);
    m_closed = true;
}

void LiveView::changed(bool at_once)
{
    if (m_closed)
        return;
    // A timer already running is not restarted; otherwise a steady stream of progress would push
    // the redraw off again and again.
    if (at_once || !m_drawn.isValid() || m_drawn.elapsed() >= redraw_interval_ms)
        draw();
    else if (!m_pending.isActive())
        m_pending.start(int(redraw_interval_ms - m_drawn.elapsed()));
}

void LiveView::add_line(std::function<QString()> line)
{
    // The function is called anew for each drawing, so it should be quick and what it captures
    // must outlive its use here. An empty result hides the line for that drawing.
    m_lines << std::move(line);
}

void LiveView::draw()
{
    if (m_closed)
        return;
    // This drawing already shows what the pending one was meant to show.
    m_pending.stop();
    m_drawn.start();
    m_reporter.show_in_place(text(platform_console::terminal_size()),
                             StepReporter::InPlace::redrawn);
}

SlotTable::Row LiveView::row(int index, const QString &port) const
{
    // The port must be a key of m_slots, as those from ports() are; the lookup is not checked.
    const Slot &slot = *m_slots.constFind(port);
    const bool chosen = m_keys && port == m_chosen;
    const bool blocked = !m_records_error.isEmpty();
    SlotTable::Row row;
    row.number = (chosen ? QStringLiteral(">") : QString()) + QString::number(index + 1);
    // Escaped before the columns are measured: what a device reports is shown as text.
    row.label = StepReporter::plain(m_label(port));
    row.port = StepReporter::plain(port);
    row.state = slot.state == Station::SlotState::out ? QStringLiteral("out")
                                                      : Station::state_name(slot.state);
    row.serial = slot.serial.isEmpty() ? QStringLiteral("-") : StepReporter::plain(slot.serial);
    row.last_result = slot.last_result.isEmpty() ? QStringLiteral("-") : slot.last_result;
    row.last_time = slot.last_time;
    // While records cannot be written, the units that wait and the one whose record waits
    // are held for the record.
    const bool held
        = blocked && (slot.phase == QLatin1String("waiting") || m_records_waiting.contains(port));
    // Phases are compared by their exact words, so a phase renamed where it is set must be renamed
    // here too. Being held outranks the slot's own phase.
    row.phase = held                                      ? QStringLiteral("waiting for the record")
        : slot.phase == QLatin1String("awaiting restart") ? QStringLiteral("restarting")
        : slot.phase == QLatin1String("served before the restart")
        ? QStringLiteral("served earlier")
        : slot.phase;
    row.percent = slot.percent >= 0 ? QString::number(slot.percent) + QLatin1Char('%') : QString();
    row.time = slot.serving.isValid() ? duration_text(slot.serving.elapsed()) : QString();
    // Only a ready slot that needs no attention is marked quiet: one where no unit has finished
    // yet, or one whose last unit passed. A chosen or held row never is.
    if (!chosen && !held && slot.state == Station::SlotState::ready) {
        if (slot.phase == QLatin1String("empty") && slot.last_result.isEmpty())
            row.quiet = SlotTable::Row::Quiet::empty;
        else if (slot.phase == QLatin1String("finished") && slot.last_passed)
            row.quiet = SlotTable::Row::Quiet::passed;
    }
    return row;
}

QString LiveView::keys_text(int count) const
{
    const QString chosen = !m_digits.isEmpty()
        ? QStringLiteral("typed %1, Enter to choose").arg(m_digits)
        : m_chosen.isEmpty() ? QStringLiteral("none chosen")
                             : StepReporter::plain(m_label(m_chosen));
    return QStringLiteral("keys: %1 choose a slot (%2), r retry its failed unit, "
                          "p pause/resume, o out of service/back")
        .arg(count > 9 ? QStringLiteral("1-%1").arg(count) : QStringLiteral("1-9"), chosen);
}

QString LiveView::text(const QSize &terminal) const
{
    // The reporter leaves room for an echoed "^C" and keeps one line fewer than the screen.
    const int width = qMax(20, terminal.width() - 3);
    const int height = qMax(4, terminal.height() - 1);
    QStringList above;
    if (!m_records_error.isEmpty())
        above << SlotTable::wrapped(
            StepReporter::plain(QStringLiteral("not serving: the record file cannot be written: ")
                                + m_records_error),
            width, QStringLiteral(" "));
    QStringList below = SlotTable::wrapped(
        totals_text(m_tally, served_ms(), m_running.isValid() ? m_running.elapsed() : 0, m_units),
        width);
    if (m_keys)
        below << SlotTable::wrapped(keys_text(int(m_slots.size())), width);
    // These lines are not wrapped, unlike the totals and the key help, so each counts as one line
    // of the height.
    for (const auto &line : m_lines) {
        const QString shown = line();
        if (!shown.isEmpty())
            below << StepReporter::plain(shown);
    }
    QStringList table;
    if (m_slots.isEmpty()) {
        table << QStringLiteral("no unit in its bootloader yet");
    } else {
        const QStringList ports = this->ports();
        QList<SlotTable::Row> rows;
        for (int index = 0; index < ports.size(); ++index)
            rows << row(index, ports.at(index));
        // The page number grows by one each turn_ms and is not limited here to the pages there
        // are.
        const int page = m_turns.isValid() ? int(m_turns.elapsed() / turn_ms) : 0;
        // The table gets what the other parts leave, so both must be complete by now: of 23 lines,
        // 1 above and 3 below leave 19.
        table = SlotTable::lines(rows, width, height - int(above.size() + below.size()), page);
    }
    return (above + table + below).join(QLatin1Char('\n'));
}
