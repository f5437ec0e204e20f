#pragma once
// Serves one unit at its USB port as the window's flow does, step by step: identify, judge,
// refuse what must not be written, write, wait for the restart, read back, compare. The
// one-shot run and each station slot use it; it runs on a thread of its own.

#include "device/devicediscovery.h"
#include "device/toolrunner.h"
#include "device/workarea.h"
#include "headless/outcome.h"
#include "headless/unitrecord.h"
#include "info/fwinfo.h"

#include <QJsonObject>
#include <QString>

#include <optional>

class StepReporter;
class StopFlag;

struct FlowSettings {
    // The embedded image and its firmware information block.
    QString image_path;
    FwInfo embedded;
    QString image_sha256;
    QString station_name;
    // Writes a device that already runs the embedded revision instead of only comparing it.
    bool force = false;
    // How long a written device may take to leave DFU mode, and then to come back.
    int leave_timeout_ms = 5000;
    int restart_timeout_ms = 30000;
    int poll_interval_ms = 200;
};

class UnitFlow {
public:
    UnitFlow(const ListedDevice &device, const FlowSettings &settings, StepReporter &reporter,
             const StopFlag &stop);

    // Serves the unit; the record tells how it ended.
    UnitRecord run();

private:
    struct Step {
        Outcome outcome;
        QString reason;
    };

    Step serve();
    // Reads OTP and firmware information at the unit's port; message names the step's line.
    Step identify(const QString &step, const QString &message);
    Step write_and_verify();
    enum class Comparison { equal, differs, not_read };
    // Lists once more, then reads the flash back and compares it with the image.
    Comparison read_back();
    // After a write that reported success the device first leaves DFU mode; then it is waited
    // for at its port. Nothing when it is not back in time (or a stop came).
    std::optional<ListedDevice> wait_for_return(bool expect_absence);
    void report(const QString &step, const QString &message);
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
    DeviceInfo m_info;
    UnitRecord m_record;
    QString m_progress_phase;
    int m_progress_percent = -1;
};
