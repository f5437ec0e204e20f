#pragma once
// The operator's view of a station on a terminal: one line per slot (its unit's serial number,
// phase, percentage, time and last result) and a line of totals (passed, already current,
// failed by reason, yield, units per hour), kept in place below the units' PASS/FAIL lines. It
// lives on the station's thread; the events of the units' threads reach it queued.

#include "flash/slottable.h"
#include "flash/station.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>

class StepReporter;
struct UnitRecord;

class LiveView : public QObject {
    Q_OBJECT

public:
    // A slot's name for the operator, from the USB port path of its units.
    using SlotLabel = std::function<QString(const QString &port_path)>;

    LiveView(StepReporter &reporter, SlotLabel label, QObject *parent = nullptr);

    // Follows the station from now on: its running time counts from here.
    void follow(const Station &station);
    // One more line below the totals, asked for at every redraw (at least once a second);
    // nothing is shown while it is empty.
    void add_line(std::function<QString()> line);

    // The operator steers the slots with keys typed on this terminal: the view shows them and
    // which slot they act on.
    void take_keys();
    // One key typed: a slot's number chooses it (from ten slots on, its digits in a row, ended
    // by Enter or a pause, or by a digit no further slot's number begins with); r retries its
    // failed unit, p pauses or resumes it, o takes it out of service or back.
    void key(const QString &key);
    // How long the digits of a slot's number may be apart.
    static constexpr int digits_ms = 1500;

    // The view as it is drawn on a terminal of this size: no line wider than the reporter
    // leaves it, and no more lines than the screen keeps.
    QString text(const QSize &terminal) const;
    // How long rows that take turns are shown.
    static constexpr int turn_ms = 3000;

    // The totals line: yield is units written and read back equal among those and the failed
    // ones (already current and interrupted units apart); units per hour count every unit with
    // an outcome but the interrupted ones, over the time units were being served (served_ms):
    // none before a unit has ended, and an idle station does not lower it.
    // The units beside: how many, and their first-pass and final yield.
    static QString totals_text(const Station::Tally &tally, qint64 served_ms, qint64 running_ms,
                               const UnitTally &units = UnitTally());

signals:
    // A command for the station, as a line on standard input gives it.
    void command(const QString &line);

public:
    // "m:ss", or "h:mm:ss" from an hour on.
    static QString duration_text(qint64 ms);

    // A percentage or the clock is redrawn at most this often; a new phase or bar at once.
    static constexpr int redraw_interval_ms = 250;

private:
    struct Slot {
        QString serial;
        QString phase;
        int percent = -1;
        // Valid while a unit is served there.
        QElapsedTimer serving;
        QString last_result;
        QString last_time;
        bool last_passed = false;
        Station::SlotState state = Station::SlotState::ready;
    };

    void waiting(const QString &port_path, const QString &serial);
    // A slot no unit is served at now: its serial and what it shows, with no bar.
    void settle(Slot &slot, const QString &serial, const QString &phase);
    void phase(const QString &port_path, const QString &phase, int percent);
    void served(const UnitRecord &told);
    void gone(const QString &port_path);
    void served_before(const QString &port_path, const QString &serial);
    void tally(const Station::Tally &tally);
    void units(const UnitTally &units) { m_units = units; }
    void slot_state(const QString &port_path, Station::SlotState state);
    void records_blocked(const QString &error, const QStringList &waiting_ports);
    void choose(int number);
    SlotTable::Row row(int index, const QString &port) const;
    QString keys_text(int count) const;
    QStringList ports() const;
    // Time units were being served: some slot busy.
    void busy_changed();
    qint64 served_ms() const;
    // Draws the last look and leaves it above the closing summary.
    void close();
    void changed(bool at_once);
    void draw();

    StepReporter &m_reporter;
    SlotLabel m_label;
    QMap<QString, Slot> m_slots;
    Station::Tally m_tally;
    UnitTally m_units;
    QElapsedTimer m_running;
    QElapsedTimer m_drawn;
    // Every second for the clocks; and once for a change within the redraw interval.
    QTimer m_tick;
    QTimer m_pending;
    QList<std::function<QString()>> m_lines;
    bool m_closed = false;
    bool m_keys = false;
    QString m_chosen;
    QString m_digits;
    QTimer m_digits_timer;
    QString m_records_error;
    QStringList m_records_waiting;
    QElapsedTimer m_turns;
    QElapsedTimer m_busy;
    qint64 m_busy_ms = 0;
};
