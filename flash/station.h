#pragma once
// The station: runs until stopped and serves every unit that appears in its bootloader, each
// at its own USB port on a thread of its own, up to a number of them at once; more wait their
// turn. A unit is served once per plug-in: after its outcome it is left alone until it is gone
// from the listing or comes back with a new address on the bus (plugged in again, however
// quickly), and the next plug-in at that port is served anew, unless the operator asks for a
// retry of a failed unit still there (a new attempt). A restarted station takes up the
// record file: a unit still at the port, serial number and bus address its last record names,
// served there with the same image, is left alone as served before the restart.

#include "device/devicediscovery.h"
#include "engine/outcome.h"
#include "flash/unittally.h"
#include "records/unitrecord.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTimer>

class QThread;
class RecordFile;
class StepReporter;
class StopFlag;
struct FlowSettings;

class Station : public QObject {
    Q_OBJECT

public:
    Station(const FlowSettings &settings, int slot_count, StepReporter &reporter,
            const StopFlag &stop, RecordFile &records, QObject *parent = nullptr);

    // Lists once to see that the tool runs, then polls; false (with the outcome reported) when
    // the tool cannot be run.
    bool start();
    // Starts no further unit; finished() follows once the units being served have ended (a
    // write in progress first finishes).
    void stop();
    // 0; record_failed's when records still wait to be written; or interrupted's when a unit
    // was cut short by the stop.
    int exit_code() const;

    int poll_interval_ms = 300;
    // A device came or went: the station lists at once rather than at its next poll.
    void bus_changed();

    // What the operator can do with a slot, named by its label or its port path:
    // "retry SLOT" serves the unit still there once more after a failure, without re-plugging
    // (the same serial number at the same bus address; a new attempt of the same unit);
    // "pause SLOT" and "out SLOT" start no further unit there (one being served finishes);
    // "resume SLOT" serves there again. Each is told and logged, refused ones with why.
    void command(const QString &line);
    enum class SlotState { ready, paused, out };
    static QString state_name(SlotState state);

    // Units recorded so far, by outcome, as the closing summary counts them.
    using Tally = QMap<Outcome, int>;

signals:
    void finished();

    // What a live view follows, all from the station's thread. A phase is told only while its
    // unit is being served: one the unit's thread reported just before its end never follows
    // the end it reported after.
    void unit_waiting(const QString &port_path, const QString &serial);
    void unit_phase(const QString &port_path, const QString &phase, int percent);
    // The unit's record as the operator was told it.
    void unit_served(const UnitRecord &told);
    // A unit served before the station was restarted, still plugged in: not served again.
    void unit_served_before(const QString &port_path, const QString &serial);
    void unit_gone(const QString &port_path);
    void tally_changed(const Station::Tally &tally);
    void units_changed(const UnitTally &units);
    void slot_state_changed(const QString &port_path, Station::SlotState state);
    // Records cannot be written (why, and the ports of the units whose records wait), or can be
    // again (both empty): no unit is served meanwhile.
    void records_blocked(const QString &error, const QStringList &waiting_ports);
    // The units have ended; the closing summary comes next.
    void closing();
    // A unit's thread has left its end in m_ended (from that thread; the station takes it up).
    void unit_ending();
    // A unit's thread has left a phase in m_phases (from that thread; the station takes it up).
    void phase_posted();

private:
    enum class UnitState { waiting, serving, served };
    struct Unit {
        ListedDevice device;
        UnitState state = UnitState::waiting;
        QThread *thread = nullptr;
        // Of the service now or last: 1, and one more for each retry at this plug-in.
        int attempt = 1;
        // Whether it was served at this plug-in, and how that ended.
        bool has_outcome = false;
        Outcome outcome = Outcome::done;
        // Which service of the station it is in now or was last.
        int service = 0;
    };

    void poll();
    void serve_waiting();
    void serve(const QString &port_path);
    void tell_phase(const QString &port_path, int service, const QString &phase, int percent);
    // A phase a unit's thread reported, handed to the station's thread like its end.
    struct PostedPhase {
        QString port_path;
        int service = 0;
        QString phase;
        int percent = -1;
    };
    void take_phases();
    QMutex m_phases_mutex;
    QList<PostedPhase> m_phases;
    int m_services = 0;
    // How a unit's thread ended, handed to the station's thread.
    struct Ending {
        ListedDevice device;
        UnitRecord record;
        UnitRecord told;
        bool kept = false;
        QString record_error;
    };
    void take_endings();
    void unit_ended(const Ending &ending);
    // Writes the record; one that cannot be written waits, and no new unit is served until
    // every waiting record is written.
    bool keep(const UnitRecord &record);
    void retry_waiting_records();
    void tell_records_blocked(const QString &error);
    // At the end, the records that still wait go to standard error and to a file elsewhere,
    // if one can be made (its path, or empty).
    QString save_waiting_records() const;
    void finish_if_idle();
    // The port a command names (a label or a port path), or empty.
    QString port_named(const QString &slot) const;
    // Empty when the unit at the port was served again, else why not.
    QString retry(const QString &port_path);
    void told_command(const QString &verb, const QString &slot, const QString &port,
                      const QString &refused);
    QHash<QString, SlotState> m_slot_states;
    bool in_service(const QString &port_path) const
    {
        return m_slot_states.value(port_path, SlotState::ready) == SlotState::ready;
    }

    const FlowSettings &m_settings;
    int m_slot_count;
    StepReporter &m_reporter;
    const StopFlag &m_stop;
    RecordFile &m_records;
    QTimer m_timer;
    QMap<QString, Unit> m_units;
    // Waiting units' ports in the order they appeared.
    QStringList m_queue;
    int m_serving = 0;
    // The bus addresses of the unopenable bootloaders of the last listing (-1 where the tool
    // names none): one that appears anew is a new plug-in and gets its record.
    QList<int> m_denied;
    // Whether the last listing held a device that cannot be read.
    bool m_unreadable = false;
    bool m_stopping = false;
    bool m_poll_soon = false;
    // The closing summary (or the failed start) has been told.
    bool m_closed = false;
    bool m_cut_short = false;
    // Every unit served, by its outcome, as its line told it: the closing summary equals the
    // record file once the records that wait are written.
    Tally m_outcomes;
    UnitTally m_unit_tally;
    // Counts the record's outcome and its unit.
    void count(const UnitRecord &record);
    // The last record of each port in the record file when the station started.
    QHash<QString, UnitRecord> m_before_restart;
    void read_earlier_records();
    bool served_before(const ListedDevice &device) const;
    void tell_served_before(const ListedDevice &device);
    // Records not yet written, oldest first.
    QList<UnitRecord> m_unwritten;
    // Units' ends not yet taken up. They pass through a guarded list, not the arguments of a
    // queued call, so that a ThreadSanitizer build sees the hand-over.
    QMutex m_endings_mutex;
    QList<Ending> m_endings;
    // Records the unit's outcome, on disk first; the operator then reads its line.
    void record(const UnitRecord &record);
};
