#include "flash/oneshot.h"

#include "device/accessadvice.h"
#include "device/devicediscovery.h"
#include "engine/stopflag.h"
#include "flash/stepreporter.h"
#include "flash/unitflow.h"
#include "records/recordfile.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonObject>

namespace {

// A plug-in is seen by the tool a moment before the access rule has been applied to it.
constexpr int access_grace_ms = 2000;
constexpr int poll_interval_ms = 300;

// On disk first (when records are kept), then the operator's line; a record that cannot be
// written makes the run a failure. The run's exit status is the one the record names.
int keep(const UnitRecord &record, RecordFile *records, StepReporter &reporter)
{
    // The record carries the run's real exit status: a reader that left gives its own.
    UnitRecord kept = record;
    if (reporter.reader_left())
        kept.exit_code = exit_reader_left;
    UnitRecord told = kept;
    if (records && !records->append(kept)) {
        qCritical().noquote() << "Could not write the record to" << records->path() << ":"
                              << records->lastError();
        told = kept.unrecorded(records->lastError());
    }
    reporter.notice(QStringLiteral("result"), told.summary(), told.to_json());
    return told.exit_status();
}

// How a run that served no unit ended: its outcome's status, or the reader's leaving.
int ended(StepReporter &reporter, Outcome outcome, const QString &reason)
{
    reporter.ended(outcome, reason);
    return reporter.reader_left() ? exit_reader_left : exit_code_of(outcome);
}

// On a terminal, one line updated in place while the tool shows its progress; the next step's
// line leaves it as it last was.
void show_progress(StepReporter &reporter, const QString &phase, int percent)
{
    if (percent >= 0)
        reporter.show_in_place(QStringLiteral("%1 %2%").arg(phase).arg(percent),
                               StepReporter::InPlace::kept);
}

} // namespace

int run_one_shot(const FlowSettings &settings, int timeout_ms, StepReporter &reporter,
                 const StopFlag &stop, RecordFile *records)
{
    reporter.step(QStringLiteral("wait"),
                  QStringLiteral("waiting up to %1 s for one device in its bootloader")
                      .arg(timeout_ms / 1000.0),
                  { { QStringLiteral("timeout_s"), timeout_ms / 1000.0 } });
    QElapsedTimer waited;
    waited.start();
    QElapsedTimer denied;
    for (;;) {
        const PortListing listing = list_device_ports();
        if (stop.requested())
            return ended(reporter, Outcome::interrupted,
                         QStringLiteral("stopped while waiting for a device"));
        if (listing.exit_code != 0)
            return ended(reporter, Outcome::tool_not_runnable, listing.failure());
        const int count = listing.count;
        if (count > 1)
            return ended(reporter, Outcome::several_devices,
                         QStringLiteral("%1 devices attached; attach only one").arg(count));
        if (count == 1 && listing.devices.size() == 1 && listing.devices.first().complete()) {
            UnitFlow flow(listing.devices.first(), settings, reporter, stop);
            if (reporter.terminal())
                flow.watch([&reporter](const QString &phase, int percent) {
                    show_progress(reporter, phase, percent);
                });
            UnitRecord record = flow.run();
            record.devnum = flow.device().devnum;
            return keep(record, records, reporter);
        }
        if (count == 1 && listing.unreadable > 0)
            return ended(reporter, Outcome::device_error, unreadable_device_text());
        if (listing.access_denied == 0)
            denied.invalidate();
        else if (!denied.isValid())
            denied.start();
        const bool timed_out = waited.elapsed() >= timeout_ms;
        if (denied.isValid() && (timed_out || denied.elapsed() >= access_grace_ms)) {
            // A unit is there, though it cannot be opened: it gets its record all the same.
            const UnitRecord record = unserved_unit_record(
                settings, Outcome::access_denied,
                QStringLiteral("the device cannot be opened ") + access_denied_advice(),
                listing.denied_devnums.value(0, -1));
            return keep(record, records, reporter);
        }
        if (timed_out)
            return ended(
                reporter, Outcome::no_device,
                QStringLiteral("no device in its bootloader within %1 s").arg(timeout_ms / 1000.0));
        if (stop.sleep(poll_interval_ms))
            return ended(reporter, Outcome::interrupted,
                         QStringLiteral("stopped while waiting for a device"));
    }
}
