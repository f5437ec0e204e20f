#include "headless/unitflow.h"

#include "device/workarea.h"
#include "engine/stopflag.h"
#include "headless/stepreporter.h"
#include "info/eligibility.h"
#include "info/productcatalogue.h"

#include <QDebug>
#include <QDir>

namespace {

// The blank test comes first, so that the type number read from a blank OTP is not shown as if it
// named a product.
QString product_text(const DeviceInfo &info)
{
    if (info.otp.blank)
        return QStringLiteral("blank OTP (product unknown)");
    return QStringLiteral("%1 (%2)").arg(short_name_of(info.device_type)).arg(info.device_type);
}

// An empty revision is spelled out, so that a line reads "none -> 1.2" and not " -> 1.2".
QString revision_text(const QString &revision)
{
    return revision.isEmpty() ? QStringLiteral("none") : revision;
}

} // namespace

// The end, the outcome, the port and the serial number are left to the caller.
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

UnitRecord unserved_unit_record(const FlowSettings &settings, Outcome outcome,
                                const QString &reason)
{
    UnitRecord record = settings.new_record();
    record.end = record.start;
    record.outcome = outcome;
    record.reason = reason;
    return record;
}

// The settings, reporter and stop flag are kept as references and must outlive the flow. The
// engine starts without file paths; serve() replaces it once the unit's directory is known.
UnitFlow::UnitFlow(const ListedDevice &device, const FlowSettings &settings, StepReporter &reporter,
                   const StopFlag &stop)
    : m_device(device), m_settings(settings), m_reporter(reporter), m_stop(stop),
      m_engine(EngineFiles(), stop)
{
}

UnitFlow::Step UnitFlow::step_of(const PhaseOutcome &phase, const QString &prefix)
{
    return { outcome_of(phase.result), prefix + phase.reason };
}

UnitRecord UnitFlow::run()
{
    m_record = m_settings.new_record();
    m_record.port_path = m_device.port_path;
    m_record.slot = m_settings.slot_names.label(m_device.port_path);
    m_record.serial = m_device.serial;
    const Step result = serve();
    m_record.outcome = result.outcome;
    m_record.reason = result.reason;
    m_record.end = QDateTime::currentDateTimeUtc();
    return m_record;
}

UnitFlow::Step UnitFlow::serve()
{
    // Each unit reads into files of its own, named after its port, so that parallel units
    // never share one.
    m_dir = work_dir.path() + QStringLiteral("/unit-")
        + QString(m_device.port_path).replace(QLatin1Char('/'), QLatin1Char('_'));
    if (!work_dir.isValid() || !QDir().mkpath(m_dir))
        return { Outcome::tool_not_runnable, QStringLiteral("no work area for the unit's files") };
    m_engine = UnitEngine({ m_settings.image_path, unit_file(uploaded_otp),
                            unit_file(uploaded_fw_info), unit_file(uploaded_fw) },
                          m_stop);

    enter(QStringLiteral("identifying"));
    report(QStringLiteral("found"),
           QStringLiteral("found %1, serial %2").arg(m_record.slot, m_device.serial));
    const Step identified = identify(QStringLiteral("identified"), QStringLiteral("identified"));
    if (identified.outcome != Outcome::done)
        return identified;
    m_record.revision_before = m_info.FW_revision;

    // A device is judged against the image being written: its revision is the one wanted.
    const QString wanted = m_settings.image.revision;
    const Verdict verdict = judge_device(m_info, m_settings.embedded.product.type, wanted);
    switch (decide(situation_of(verdict), m_settings.front())) {
    case Action::refuse:
    case Action::report_failure: {
        const QString reason
            = QStringLiteral("%1, not %2: nothing written")
                  .arg(product_text(m_info), short_name_of(m_settings.embedded.product.type));
        report(QStringLiteral("refused"), QStringLiteral("refused: ") + reason);
        return { Outcome::wrong_product, reason };
    }
    case Action::compare_first:
        return compare_first();
    case Action::write:
    case Action::offer_write:
    case Action::offer_check:
        break;
    }
    if (verdict == Verdict::revision_current)
        report(QStringLiteral("judged"),
               QStringLiteral("already runs %1: writing it again (--force)").arg(wanted));
    else
        report(QStringLiteral("judged"),
               QStringLiteral("upgrade %1 -> %2").arg(revision_text(m_info.FW_revision), wanted));
    return write_and_verify();
}

UnitFlow::Step UnitFlow::compare_first()
{
    const QString wanted = m_settings.image.revision;
    report(QStringLiteral("judged"),
           QStringLiteral("already runs %1: reading back without writing").arg(wanted));
    enter(QStringLiteral("reading back"));
    const PhaseOutcome compared = m_engine.read_back(m_device.selection(), progress_report());
    if (compared.ok()) {
        m_record.revision_after = m_info.FW_revision;
        return { Outcome::already_current, QString() };
    }
    // Only a flash that differs (or could not be read whole) is written; a unit that went
    // away, is held by another program or was stopped ends here.
    if (compared.result != PhaseResult::differs && compared.result != PhaseResult::not_read)
        return step_of(compared);
    if (decide(Situation::current_but_differs, m_settings.front()) != Action::write)
        return step_of(compared);
    report(QStringLiteral("compared"),
           QStringLiteral("the flash differs from the image: writing %1").arg(wanted));
    return write_and_verify();
}

UnitFlow::Step UnitFlow::identify(const QString &step, const QString &message)
{
    // Identification reads only name the port: the serial number is what they learn about.
    const PhaseOutcome identified
        = m_engine.identify(DeviceSelection { m_device.port_path, QString() }, m_info);
    if (!identified.ok())
        return step_of(identified);
    if (m_stop.requested())
        return { Outcome::interrupted, QStringLiteral("stopped while identifying") };
    m_record.otp_product_type = m_info.device_type;
    m_record.otp_product
        = m_info.otp.blank ? QStringLiteral("blank") : short_name_of(m_info.device_type);
    qInfo().noquote() << "Device connected with:\n" << m_info;
    report(step,
           QStringLiteral("%1 %2, firmware %3")
               .arg(message, product_text(m_info), revision_text(m_info.FW_revision)));
    return { Outcome::done, QString() };
}

UnitFlow::Step UnitFlow::write_and_verify()
{
    const DeviceSelection judged = m_device.selection();
    report(QStringLiteral("write"),
           QStringLiteral("writing firmware %1").arg(m_settings.image.revision));
    enter(QStringLiteral("writing"));
    // The engine lists right before writing; the port and serial number in the command close
    // the remaining gap. A failed write is told as it happened, whatever else is pending.
    const PhaseOutcome written = m_engine.write(judged, progress_report());
    if (!written.ok())
        return step_of(written);
    if (!written.reason.isEmpty())
        qInfo().noquote() << "Write to" << judged.port_path << ":" << written.reason;
    if (m_stop.requested())
        return { Outcome::interrupted, QStringLiteral("stopped after the write; not verified") };

    report(QStringLiteral("restart"), QStringLiteral("waiting for the device to restart"));
    enter(QStringLiteral("awaiting restart"));
    ListedDevice returned;
    const PhaseOutcome restarted = m_engine.await_restart(m_device, m_settings.restart, &returned);
    if (!restarted.ok())
        return step_of(restarted);
    m_device = returned;
    enter(QStringLiteral("identifying"));
    const Step back = identify(
        QStringLiteral("back"),
        QStringLiteral("back at %1:").arg(m_settings.slot_names.label(m_device.port_path)));
    if (back.outcome != Outcome::done)
        return { back.outcome, QStringLiteral("after the restart: ") + back.reason };
    m_record.revision_after = m_info.FW_revision;

    report(QStringLiteral("read-back"), QStringLiteral("reading back and comparing"));
    enter(QStringLiteral("reading back"));
    const PhaseOutcome compared = m_engine.read_back(judged, progress_report());
    if (!compared.ok())
        return step_of(compared);
    return { Outcome::done, written.reason };
}

void UnitFlow::report(const QString &step, const QString &message)
{
    m_reporter.step(step, message, fields());
}

void UnitFlow::enter(const QString &phase, int percent)
{
    // Repeats are dropped, so the watcher is called only when the phase or the percentage changes;
    // without a watcher nothing is remembered.
    if (!m_watch || (phase == m_watched_phase && percent == m_watched_percent))
        return;
    m_watched_phase = phase;
    m_watched_percent = percent;
    m_watch(phase, percent);
}

void UnitFlow::progress(const QString &step, int percent)
{
    const QString phase = step.toLower();
    // The tool's bars: Erase and Download make up the write, Upload is the read-back.
    enter(phase == QLatin1String("erase")          ? QStringLiteral("erasing")
              : phase == QLatin1String("download") ? QStringLiteral("writing")
                                                   : QStringLiteral("reading back"),
          percent);
    // Every tenth percent is enough for a person or a script to follow; a bar that starts
    // again belongs to the next run.
    if (phase == m_progress_phase && percent >= m_progress_percent
        && percent < m_progress_percent + 10 && percent != 100)
        return;
    m_progress_phase = phase;
    m_progress_percent = percent;
    QJsonObject object = fields();
    object.insert(QStringLiteral("phase"), phase);
    object.insert(QStringLiteral("progress"), percent);
    m_reporter.progress(object);
}

ToolProgress::Report UnitFlow::progress_report()
{
    // The function captures this, so it must not be called once the flow is gone.
    return [this](const QString &step, int percent) { progress(step, percent); };
}

QJsonObject UnitFlow::fields() const
{
    QJsonObject object { { QStringLiteral("port"), m_device.port_path },
                         { QStringLiteral("slot"),
                           m_settings.slot_names.label(m_device.port_path) },
                         { QStringLiteral("serial"), m_device.serial },
                         { QStringLiteral("embedded_revision"), m_settings.embedded.revision },
                         { QStringLiteral("image_revision"), m_settings.image.revision } };
    // Until identify() has stored a product type, the product and revision are left out rather
    // than sent as empty values.
    if (m_record.otp_product_type >= 0) {
        object.insert(QStringLiteral("otp_product_type"), m_record.otp_product_type);
        object.insert(QStringLiteral("otp_product"), m_record.otp_product);
        object.insert(QStringLiteral("revision"), m_info.FW_revision);
    }
    return object;
}

// Valid only after serve() has set m_dir; with an empty m_dir the path would point to the root
// directory.
QString UnitFlow::unit_file(PayloadFile id) const
{
    return m_dir + QLatin1Char('/') + payload_file_name(id);
}
