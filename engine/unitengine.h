#pragma once
// The upgrade of one unit, phase by phase, for a device named by its USB port and serial
// number: identify, write, wait for the restart, read back and compare. Each phase returns
// what really happened; what to do next is the policy's (engine/policy.h) and the front-end's.
// The window's worker and velkora-flash both serve units through it.

#include "device/devicediscovery.h"
#include "device/deviceselection.h"
#include "device/toolprogress.h"
#include "engine/phaseoutcome.h"
#include "info/fwinfo.h"
#include "info/otpinfo.h"

#include <QString>

class Interruption;

// The files one unit's phases read and write.
struct EngineFiles {
    // The raw image, written from 0x08000000.
    QString image;
    QString otp;
    QString fw_info;
    QString read_back;
};

// How long a written device may take to leave its bootloader, and then to come back.
struct RestartTimes {
    int leave_timeout_ms = 5000;
    int restart_timeout_ms = 30000;
    int poll_interval_ms = 200;
};

class UnitEngine {
public:
    UnitEngine(const EngineFiles &files, const Interruption &stop);

    // Reads the OTP record and the firmware information block into info.
    PhaseOutcome identify(const DeviceSelection &device, DeviceInfo &info) const;
    // Right before writing, checks that the unit is still the one identified (listed at its port
    // with its serial number and bus address, its OTP naming the same product), so that a unit
    // exchanged meanwhile is never written; then writes the image. ok when the tool wrote it
    // whole (a device that restarted without confirming the leave request included: the
    // read-back decides).
    PhaseOutcome write(const ListedDevice &device, const OtpInfo &otp,
                       const ToolProgress::Report &progress = ToolProgress::Report()) const;
    // After a write: waits for the device to leave (when expected), then for it to come back
    // at its port; returned is what came back.
    PhaseOutcome await_restart(const ListedDevice &device, const RestartTimes &times,
                               ListedDevice *returned) const;
    // Lists right before reading, then reads the flash back and compares it with the image.
    PhaseOutcome read_back(const DeviceSelection &device,
                           const ToolProgress::Report &progress = ToolProgress::Report()) const;

    const EngineFiles &files() const { return m_files; }

private:
    // ok when the unit at the device's port is still the one identified; else why not, with
    // nothing written.
    PhaseOutcome same_unit_before_write(const ListedDevice &device, const OtpInfo &otp) const;
    // A failed run's cause, as far as the tool's words tell it.
    PhaseOutcome refused_or(const ToolResult &result, PhaseResult otherwise,
                            const QString &reason) const;

    EngineFiles m_files;
    const Interruption *m_stop;
};

// "exit code N" and the tool's last error line, for a reason a person reads.
QString tool_error_text(const ToolResult &result);
