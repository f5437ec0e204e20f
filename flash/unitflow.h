#pragma once
// Serves one unit at its USB port without a window: the engine's phases in order, the policy's
// decision for the unit's judgement, and one outcome with its record. The one-shot run and each
// station slot use it; it runs on a thread of its own.

#include "device/devicediscovery.h"
#include "device/workarea.h"
#include "engine/outcome.h"
#include "engine/phaseoutcome.h"
#include "engine/policy.h"
#include "engine/progressmapping.h"
#include "engine/unitengine.h"
#include "engine/upgradesession.h"
#include "flash/slotnames.h"
#include "info/fwinfo.h"
#include "records/unitrecord.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class StepReporter;
class StopFlag;

struct FlowSettings {
    // The raw image written and compared on read-back, and its firmware information block:
    // the embedded image, or the one chosen with --image.
    QString image_path;
    FwInfo image;
    QString image_sha256;
    // What proved it whole (image_proof's names), for the records.
    QString image_proof;
    // The embedded image's block: the product this tool accepts.
    FwInfo embedded;
    QString station_name;
    // Writes a device that already runs the image's revision instead of only comparing it.
    bool force = false;
    // Writes an image older than the unit's firmware instead of refusing the unit.
    bool allow_downgrade = false;
    // Writes an image whose revision cannot be compared with the unit's.
    bool allow_incomparable = false;
    // Units are served unattended.
    bool station = false;
    RestartTimes restart;
    // Labels of the fixture's slots, by port path.
    SlotNames slot_names;
    // Written into every record.
    QString tool_version;
    QString dfu_util_version;
    QString operator_name;
    QString work_order;
    QString lot;

    Front front() const
    {
        return force ? Front::forced : station ? Front::station : Front::one_shot;
    }
    // A record with what the settings tell of every unit (station, image, versions, operator,
    // work order, lot), started now.
    UnitRecord new_record() const;
};

struct InterruptedWrite;
// The record of a unit whose write a killed run left unfinished: interrupted, with its serial
// number, port and the time the write started.
UnitRecord interrupted_write_record(const FlowSettings &settings, const InterruptedWrite &write);

// The record of a unit that could not be served at all (no access to it): what is known of it,
// its port and slot found by its bus address (devnum, -1 when the tool named none); the reason
// says when the port stays unknown.
UnitRecord unserved_unit_record(const FlowSettings &settings, Outcome outcome,
                                const QString &reason, int devnum);

class UnitFlow {
public:
    UnitFlow(const ListedDevice &device, const FlowSettings &settings, StepReporter &reporter,
             const StopFlag &stop);

    // What a live view shows of the unit: its phase ("identifying", "erasing", "writing",
    // "awaiting restart", "reading back") and, while the tool shows a progress bar, its
    // percentage (else -1). Called on the unit's thread, at each change.
    using Watch = std::function<void(const QString &phase, int percent)>;
    void watch(Watch watch) { m_watch = std::move(watch); }
    // This service is a retry of one whose write failed: a flash found different from the image
    // is then said to be that write's.
    void after_failed_write(bool failed) { m_after_failed_write = failed; }

    // Serves the unit; the record tells how it ended.
    UnitRecord run();
    // The unit as last listed (after its restart, its new address on the bus).
    ListedDevice device() const { return m_device; }

private:
    struct Result {
        Outcome outcome;
        QString reason;
    };

    Result serve();
    // A stop seen between two steps, where no phase tells it itself; done when none.
    Result stop_between_steps() const;
    Result ended();
    // The steps the session asks for, each with its lines.
    void identify();
    void announce_decision();
    void write();
    void await_restart();
    void read_back();
    void report(const QString &step, const QString &message);
    void enter(const QString &phase, int percent = -1);
    // Passes the tool's progress of a write or read-back on, every tenth percent.
    void progress(const QString &step, int percent);
    ToolProgress::Report progress_report();
    QJsonObject fields() const;
    QString unit_file(PayloadFile id) const;

    ListedDevice m_device;
    const FlowSettings &m_settings;
    StepReporter &m_reporter;
    const StopFlag &m_stop;
    QString m_dir;
    UnitEngine m_engine;
    UpgradeSession m_session;
    // Where the unit was written: it is read back there.
    DeviceSelection m_judged;
    bool m_failed_after_restart = false;
    ProgressMapping m_mapping;
    DeviceInfo m_info;
    UnitRecord m_record;
    QString m_progress_phase;
    int m_progress_percent = -1;
    Watch m_watch;
    bool m_after_failed_write = false;
    // Why the unit was written although it ran the image's revision; empty otherwise.
    QString m_written_because;
    QString m_watched_phase;
    int m_watched_percent = -1;
};
