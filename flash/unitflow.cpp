/*
 * Takes one listed unit through identification, write, restart and read-back, and returns the
 * record of it. run() opens and closes the record; in between, serve() asks the session for the
 * next step, carries it out through the engine and hands the result back, which decides the step
 * after it. The steps share m_info, m_record and m_device, so what identify() stores is what later
 * lines, the write and the final reason are built from. Two free functions make records for units
 * that never went through this loop.
 */
#include "flash/unitflow.h"

#include "device/usbports.h"
#include "device/workarea.h"
#include "device/writemarker.h"
#include "engine/platformwords.h"
#include "engine/progressmapping.h"
#include "engine/stopflag.h"
#include "flash/logport.h"
#include "flash/stepreporter.h"
#include "info/eligibility.h"
#include "info/productcatalogue.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>

namespace {

QString product_text(const DeviceInfo &info)
{
    if (info.otp.blank)
        return QStringLiteral("blank OTP (product unknown)");
    return QStringLiteral("%1 (%2)").arg(short_name_of(info.device_type)).arg(info.device_type);
}

// An empty revision would leave a gap in lines such as "none -> 1.4".
QString revision_text(const QString &revision)
{
    return revision.isEmpty() ? QStringLiteral("none") : revision;
}

// What a write does to the unit's revision: an upgrade only when the numbers say so.
QString change_name(RevisionOrder order)
{
    // The order is that of the unit's revision against the image's: a unit on an older one is
    // upgraded. Incomparable revisions leave the switch for the last return.
    switch (order) {
    case RevisionOrder::older:
        return QStringLiteral("upgrade");
    case RevisionOrder::newer:
        return QStringLiteral("downgrade");
    case RevisionOrder::equal:
        return QStringLiteral("rewrite");
    case RevisionOrder::incomparable:
        break;
    }
    return QStringLiteral("change of incomparable revisions");
}

} // namespace

// Fills in what is the same for each unit of the run and starts the clock: the start time is the
// moment of this call. Port, slot, serial number, outcome and end are left to the caller.
UnitRecord FlowSettings::new_record() const
{
    UnitRecord record;
    record.start = QDateTime::currentDateTimeUtc();
    record.station = station_name;
    record.image_sha256 = image_sha256;
    record.image_revision = image.revision;
    record.image_proof = image_proof;
    record.tool_version = tool_version;
    record.dfu_util_version = dfu_util_version;
    record.operator_name = operator_name;
    record.work_order = work_order;
    record.lot = lot;
    return record;
}

// The port is looked up from the bus address. When that finds none, the reason grows by the cause:
// a negative devnum means no address was named at all, while for 7 it tells that no single
// bootloader was found at bus address 7.
UnitRecord unserved_unit_record(const FlowSettings &settings, Outcome outcome,
                                const QString &reason, int devnum)
{
    UnitRecord record = settings.new_record();
    // No service took place, so the record spans no time.
    record.end = record.start;
    record.outcome = outcome;
    record.reason = reason;
    record.devnum = devnum;
    record.port_path = usb_ports::port_of(devnum);
    if (!record.port_path.isEmpty())
        record.slot = settings.slot_names.label(record.port_path);
    else if (devnum < 0)
        record.reason += QStringLiteral("; port unknown (dfu-util names no bus address)");
    else
        record.reason += QStringLiteral("; port unknown (no single bootloader at bus address %1%2)")
                             .arg(devnum)
                             .arg(platform_words::port_lookup_place(usb_ports::root()));
    return record;
}

// The unit is described from what was noted about the write, not from a device that is connected
// now.
UnitRecord interrupted_write_record(const FlowSettings &settings, const InterruptedWrite &write)
{
    UnitRecord record = settings.new_record();
    // Copied before the start is moved back: a write begun at 10:00 and recorded at 10:05 gives
    // 10:00 to 10:05. Without a valid start time both ends are the time of recording.
    record.end = record.start;
    if (write.started.isValid())
        record.start = write.started;
    record.outcome = Outcome::interrupted;
    record.reason = write.text();
    record.serial = write.serial;
    record.port_path = write.port_path;
    if (!record.port_path.isEmpty())
        record.slot = settings.slot_names.label(record.port_path);
    return record;
}

// The engine gets no file names yet; serve() replaces it once the unit's directory is known.
UnitFlow::UnitFlow(const ListedDevice &device, const FlowSettings &settings, StepReporter &reporter,
                   const StopFlag &stop)
    : m_device(device), m_settings(settings), m_reporter(reporter), m_stop(stop),
      m_engine(EngineFiles(), stop)
{
}

// Port, slot and serial number come from the listing before any step runs, so a unit that fails at
// once still has a record that names it.
UnitRecord UnitFlow::run()
{
    const LogPort named(m_device.port_path);
    m_record = m_settings.new_record();
    m_record.port_path = m_device.port_path;
    m_record.slot = m_settings.slot_names.label(m_device.port_path);
    m_record.serial = m_device.serial;
    // serve() also writes into m_record (phase times, product, revisions), so the record is copied
    // out only after it has returned.
    const Result result = serve();
    m_record.outcome = result.outcome;
    m_record.reason = result.reason;
    m_record.end = QDateTime::currentDateTimeUtc();
    return m_record;
}

// The directory name takes the port path with each "/" turned into "_": "1/2" gives "unit-1_2",
// one directory and not two levels.
UnitFlow::Result UnitFlow::serve()
{
    // Each unit reads into files of its own, named after its port, so that parallel units
    // never share one.
    m_dir = work_dir.path() + QStringLiteral("/unit-")
        + QString(m_device.port_path).replace(QLatin1Char('/'), QLatin1Char('_'));
    // Checked before the engine gets its paths: without the directory the unit is given up before
    // anything is read from it or written to it.
    if (!work_dir.isValid() || !QDir().mkpath(m_dir))
        return { Outcome::tool_not_runnable, QStringLiteral("no work area for the unit's files") };
    // The image path comes from the settings; the three upload files lie in the unit's own
    // directory.
    m_engine = UnitEngine({ m_settings.image_path, unit_file(uploaded_otp),
                            unit_file(uploaded_fw_info), unit_file(uploaded_fw) },
                          m_stop);
    // A device is judged against the image being written: its revision is the one wanted.
    m_session = UpgradeSession({ m_settings.embedded.product.type, m_settings.image.revision,
                                 m_settings.front(), m_settings.allow_downgrade,
                                 m_settings.allow_incomparable });
    m_session.found(m_device);

    enter(QStringLiteral("identifying"));
    report(QStringLiteral("found"),
           QStringLiteral("found %1, serial %2").arg(m_record.slot, m_device.serial));
    // The session says what comes next; this front-end carries each step out with its lines.
    for (;;) {
        // An outcome of "done" here means only that the loop goes on.
        const Result stopped = stop_between_steps();
        if (stopped.outcome == Outcome::interrupted)
            return stopped;
        // Started anew on each pass, so a phase's time covers its own step alone.
        QElapsedTimer phase;
        phase.start();
        switch (m_session.next()) {
        case Step::identify:
            identify();
            m_record.add_phase_time(QStringLiteral("identify"), phase.elapsed());
            break;
        case Step::offer_write:
        case Step::offer_check:
            // Unattended, running the program is the answer.
            m_session.answer(true);
            break;
        case Step::write:
            write();
            m_record.add_phase_time(QStringLiteral("write"), phase.elapsed());
            break;
        case Step::await_restart:
            await_restart();
            m_record.add_phase_time(QStringLiteral("restart"), phase.elapsed());
            break;
        case Step::read_back:
            read_back();
            m_record.add_phase_time(QStringLiteral("check"), phase.elapsed());
            break;
        case Step::ended:
            return ended();
        }
    }
}

// Cuts in only after a whole write, where the unit would otherwise be left without saying that it
// was not verified. A stop asked for during a write that still completes is found here, with
// await_restart as the next step.
UnitFlow::Result UnitFlow::stop_between_steps() const
{
    if (!m_stop.requested())
        return { Outcome::done, QString() };
    switch (m_session.next()) {
    case Step::await_restart:
        return { Outcome::interrupted, QStringLiteral("stopped after the write; not verified") };
    // Before any write this falls through: identify() itself turns the stop into an interruption.
    case Step::identify:
        if (m_session.written_whole())
            return { Outcome::interrupted,
                     QStringLiteral("stopped after the write; not verified") };
        break;
    default:
        // Each phase sees the stop itself and says where it cut the unit's service short.
        break;
    }
    return { Outcome::done, QString() };
}

// Turns the session's outcome into the reason the record keeps. Refusals come first and are also
// reported as a step here, since announce_decision() prints nothing for them.
UnitFlow::Result UnitFlow::ended()
{
    const Outcome outcome = m_session.outcome();
    if (outcome == Outcome::downgrade_refused) {
        // Both refusals share one outcome; the revision order tells which option the operator has
        // to be pointed to.
        const bool incomparable = m_session.revision_order() == RevisionOrder::incomparable;
        const QString reason = incomparable
            ? QStringLiteral("revisions %1 -> %2 cannot be compared: refused, nothing written "
                             "(--allow-incomparable-revision writes it)")
                  .arg(revision_text(m_info.FW_revision), m_settings.image.revision)
            : QStringLiteral("downgrade %1 -> %2 refused: nothing written "
                             "(--allow-downgrade writes it)")
                  .arg(revision_text(m_info.FW_revision), m_settings.image.revision);
        report(QStringLiteral("refused"), QStringLiteral("refused: ") + reason);
        return { outcome, reason };
    }
    if (outcome == Outcome::wrong_product) {
        const QString reason
            = QStringLiteral("%1, not %2: nothing written")
                  .arg(product_text(m_info), short_name_of(m_settings.embedded.product.type));
        report(QStringLiteral("refused"), QStringLiteral("refused: ") + reason);
        return { outcome, reason };
    }
    // m_info holds the latest identification: after a write, that is the revision read once the
    // unit had restarted. Other outcomes leave the field unset.
    if (passed(outcome))
        m_record.revision_after = m_info.FW_revision;
    // A record of a unit written over its own revision says why.
    if (outcome == Outcome::done && !m_written_because.isEmpty())
        return { outcome,
                 m_session.reason().isEmpty()
                     ? m_written_because
                     : m_written_because + QStringLiteral("; ") + m_session.reason() };
    // An identification that failed after the restart is told as such.
    if (m_failed_after_restart)
        return { outcome, QStringLiteral("after the restart: ") + m_session.reason() };
    return { outcome, m_session.reason() };
}

// Serves both the first look at the unit and the one after its restart. Which of them it is gets
// read from the session before the new result is handed over.
void UnitFlow::identify()
{
    const bool again = m_session.written_whole();
    // After the restart the session names what came back; it is the written unit only once
    // the session has checked it.
    const ListedDevice listed = again ? m_session.device() : m_device;
    // The first time, serve() has already entered this phase.
    if (again)
        enter(QStringLiteral("identifying"));
    // Identification reads only name the port: the serial number is what they learn about.
    DeviceInfo info;
    PhaseOutcome identified
        = m_engine.identify(DeviceSelection { listed.port_path, QString() }, info);
    // A stop that arrives during reads that still succeed would go unnoticed, and the session
    // would decide on a next step. A failed identification keeps its own reason.
    if (identified.ok() && m_stop.requested())
        identified = { PhaseResult::interrupted, QStringLiteral("stopped while identifying"),
                       identified.tool };
    // Kept for ended(), which puts "after the restart" before the reason.
    m_failed_after_restart = again && !identified.ok();
    // Has to come before judgement() is asked below: the session judges from this information.
    m_session.identified(identified, info);
    // After a restart, a readable unit that is not judged to be the written one is another unit on
    // the port.
    const bool another
        = again && identified.ok() && m_session.judgement().situation != Situation::written;
    // The written unit's last address, so that the station takes another unit for a new one.
    if (!another)
        m_device = listed;
    // The session already knows of the failure; m_info and the record keep what was read before.
    if (!identified.ok())
        return;
    if (another) {
        // Another unit: nothing of it goes into the written unit's record.
        report(QStringLiteral("back"),
               QStringLiteral("back at %1: %2")
                   .arg(m_settings.slot_names.label(listed.port_path), m_session.reason()));
        return;
    }
    // From here on the write, the final reason and the JSON fields use these values.
    m_info = info;
    m_record.otp_product_type = m_info.device_type;
    m_record.otp_product
        = m_info.otp.blank ? QStringLiteral("blank") : short_name_of(m_info.device_type);
    // The second identification reads the revision after the write, which must not replace the one
    // the unit arrived with.
    if (!again)
        m_record.revision_before = m_info.FW_revision;
    qInfo().noquote() << "Device connected with:\n" << m_info;
    const QString message = again
        ? QStringLiteral("back at %1:").arg(m_settings.slot_names.label(m_device.port_path))
        : QStringLiteral("identified");
    report(again ? QStringLiteral("back") : QStringLiteral("identified"),
           QStringLiteral("%1 %2, firmware %3")
               .arg(message, product_text(m_info), revision_text(m_info.FW_revision)));
    announce_decision();
}

// What the session decided, as the operator reads it.
void UnitFlow::announce_decision()
{
    const QString wanted = m_settings.image.revision;
    const Judgement &judged = m_session.judgement();
    if (judged.action == Action::compare_first && judged.situation == Situation::revision_current)
        report(QStringLiteral("judged"),
               QStringLiteral("already runs %1: reading back without writing").arg(wanted));
    else if (judged.action == Action::write && judged.situation == Situation::revision_current)
        report(QStringLiteral("judged"),
               QStringLiteral("already runs %1: writing it again (--force)").arg(wanted));
    else if (judged.action == Action::write)
        report(QStringLiteral("judged"),
               QStringLiteral("%1 %2 -> %3")
                   .arg(change_name(m_session.revision_order()), revision_text(m_info.FW_revision),
                        wanted));
}

// Reached straight from the judgement, or after a read-back that found differences; only the
// second case needs a line saying why and a reason for the record.
void UnitFlow::write()
{
    if (m_session.judgement().situation == Situation::current_but_differs) {
        report(QStringLiteral("compared"),
               QStringLiteral("the flash differs from the image: writing %1")
                   .arg(m_settings.image.revision));
        m_written_because = m_after_failed_write
            ? QStringLiteral("its flash differed from the image after an incomplete write: "
                             "written again")
            : QStringLiteral("its flash differed from the image: written again");
    }
    report(QStringLiteral("write"),
           QStringLiteral("writing firmware %1").arg(m_settings.image.revision));
    enter(QStringLiteral("writing"));
    // Keeps the selection as it was at the write: identify() may replace m_device after the
    // restart, and read_back() still needs this one.
    m_judged = m_device.selection();
    // The engine checks right before writing that the unit is the one identified (port, serial
    // number, bus address, OTP); the port and serial number in the command close the remaining
    // gap. A failed write is told as it happened, whatever else is pending.
    const PhaseOutcome written = m_engine.write(m_device, m_info.otp, progress_report());
    // A successful write can carry a remark too; it goes to the log.
    if (written.ok() && !written.reason.isEmpty())
        qInfo().noquote() << "Write to" << m_judged.port_path << ":" << written.reason;
    // Handed over whether the write succeeded or not: the session picks what follows.
    m_session.written(written);
}

// m_device stays as it was before the restart; identify() takes the returned device from the
// session and checks it first.
void UnitFlow::await_restart()
{
    report(QStringLiteral("restart"), QStringLiteral("waiting for the device to restart"));
    enter(QStringLiteral("awaiting restart"));
    ListedDevice returned;
    const PhaseOutcome restarted = m_engine.await_restart(m_device, m_settings.restart, &returned);
    m_session.restarted(restarted, returned);
}

void UnitFlow::read_back()
{
    // A unit written here is read back by the port and serial number it was written at.
    const DeviceSelection device
        = m_session.written_whole() ? m_judged : m_session.device().selection();
    // For a unit that was not written, announce_decision() has already said that it is being read
    // back.
    if (m_session.written_whole())
        report(QStringLiteral("read-back"), QStringLiteral("reading back and comparing"));
    enter(QStringLiteral("reading back"));
    // A difference found here can lead back to write(), with the situation current_but_differs.
    m_session.compared(m_engine.read_back(device, progress_report()));
}

// The fields tell parallel units apart in JSON; plain lines show the message alone.
void UnitFlow::report(const QString &step, const QString &message)
{
    m_reporter.step(step, message, fields());
}

// Passes a phase on only when it or its percentage has changed. Without a watcher nothing is
// remembered either.
void UnitFlow::enter(const QString &phase, int percent)
{
    if (!m_watch || (phase == m_watched_phase && percent == m_watched_percent))
        return;
    m_watched_phase = phase;
    m_watched_percent = percent;
    m_watch(phase, percent);
}

// Feeds two listeners: the watcher gets the mapped phase and percentage, the reporter a thinned
// series under the tool's own step name. Of 0, 4, 9, 10 and 100 in one phase, 0, 10 and 100 are
// reported.
void UnitFlow::progress(const QString &step, int percent)
{
    const ProgressMapping::Point point = m_mapping.map(step, percent);
    const QString phase = step.toLower();
    enter(point.phase, point.percent);
    // Every tenth percent is enough for a person or a script to follow; a bar that starts
    // again belongs to the next run.
    if (phase == m_progress_phase && percent >= m_progress_percent
        && percent < m_progress_percent + 10 && percent != 100)
        return;
    // Moved only when a report goes out, so small steps add up: after 37 the next one is sent at
    // 47, even if the tool counts by ones.
    m_progress_phase = phase;
    m_progress_percent = percent;
    QJsonObject object = fields();
    object.insert(QStringLiteral("phase"), phase);
    object.insert(QStringLiteral("progress"), percent);
    m_reporter.progress(object);
}

// The callback holds this object's address, so it must not be kept beyond the flow's life.
ToolProgress::Report UnitFlow::progress_report()
{
    return [this](const QString &step, int percent) { progress(step, percent); };
}

// Built anew for each line, so it follows m_device and m_info as the steps change them.
QJsonObject UnitFlow::fields() const
{
    QJsonObject object { { QStringLiteral("port"), m_device.port_path },
                         { QStringLiteral("slot"),
                           m_settings.slot_names.label(m_device.port_path) },
                         { QStringLiteral("serial"), m_device.serial },
                         { QStringLiteral("embedded_revision"), m_settings.embedded.revision },
                         { QStringLiteral("image_revision"), m_settings.image.revision } };
    // Product and revision are left out until identify() has stored a product type that is not
    // negative.
    if (m_record.otp_product_type >= 0) {
        object.insert(QStringLiteral("otp_product_type"), m_record.otp_product_type);
        object.insert(QStringLiteral("otp_product"), m_record.otp_product);
        object.insert(QStringLiteral("revision"), m_info.FW_revision);
    }
    return object;
}

// Needs m_dir, which serve() sets before it asks for the first name.
QString UnitFlow::unit_file(PayloadFile id) const
{
    return m_dir + QLatin1Char('/') + payload_file_name(id);
}
