#include "headless/unitflow.h"

#include "device/memoryoperations.h"
#include "device/workarea.h"
#include "headless/stepreporter.h"
#include "headless/stopflag.h"
#include "info/eligibility.h"
#include "info/identification.h"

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

QString revision_text(const QString &revision)
{
    return revision.isEmpty() ? QStringLiteral("none") : revision;
}

// The tool's last error line names the cause: "No DFU capable USB device available", ...
QString tool_error(const ToolResult &result)
{
    const QStringList lines = result.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString text = QStringLiteral("exit code %1").arg(result.exit_code);
    if (!lines.isEmpty())
        text += QStringLiteral(", ") + lines.constLast().trimmed();
    return text;
}

} // namespace

UnitFlow::UnitFlow(const ListedDevice &device, const FlowSettings &settings, StepReporter &reporter,
                   const StopFlag &stop)
    : m_device(device), m_settings(settings), m_reporter(reporter), m_stop(stop)
{
}

UnitRecord UnitFlow::run()
{
    m_record.start = QDateTime::currentDateTimeUtc();
    m_record.station = m_settings.station_name;
    m_record.port_path = m_device.port_path;
    m_record.serial = m_device.serial;
    m_record.image_sha256 = m_settings.image_sha256;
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

    report(QStringLiteral("found"),
           QStringLiteral("found %1, serial %2").arg(m_device.port_path, m_device.serial));
    const Step identified = identify(QStringLiteral("identified"), QStringLiteral("identified"));
    if (identified.outcome != Outcome::done)
        return identified;
    m_record.revision_before = m_info.FW_revision;

    const QString embedded = m_settings.embedded.revision;
    switch (judge_device(m_info, m_settings.embedded.product.type, embedded)) {
    case Verdict::not_identified:
    case Verdict::blank_otp:
    case Verdict::other_product: {
        const QString reason
            = QStringLiteral("%1, not %2: nothing written")
                  .arg(product_text(m_info), short_name_of(m_settings.embedded.product.type));
        report(QStringLiteral("refused"), QStringLiteral("refused: ") + reason);
        return { Outcome::wrong_product, reason };
    }
    case Verdict::revision_differs:
        report(QStringLiteral("judged"),
               QStringLiteral("upgrade %1 -> %2").arg(revision_text(m_info.FW_revision), embedded));
        break;
    case Verdict::revision_current:
        if (m_settings.force) {
            report(QStringLiteral("judged"),
                   QStringLiteral("already runs %1: writing it again (--force)").arg(embedded));
            break;
        }
        report(QStringLiteral("judged"),
               QStringLiteral("already runs %1: reading back without writing").arg(embedded));
        if (read_back() == Comparison::equal) {
            m_record.revision_after = m_info.FW_revision;
            return { Outcome::already_current, QString() };
        }
        if (m_stop.requested())
            return { Outcome::interrupted, QStringLiteral("stopped before the write") };
        // The window then offers the upgrade; here it is made.
        report(QStringLiteral("compared"),
               QStringLiteral("the flash differs from the image: writing %1").arg(embedded));
        break;
    }
    return write_and_verify();
}

UnitFlow::Step UnitFlow::identify(const QString &step, const QString &message)
{
    // Identification reads only name the port: the serial number is what they learn about.
    const ToolResult result
        = identify_device(m_info, DeviceSelection { m_device.port_path, QString() },
                          unit_file(uploaded_otp), unit_file(uploaded_fw_info));
    if (m_stop.requested())
        return { Outcome::interrupted, QStringLiteral("stopped while identifying") };
    if (result.exit_code != 0) {
        if (count_access_denied(result.errors) > 0)
            return { Outcome::access_denied,
                     QStringLiteral("the device cannot be opened (LIBUSB_ERROR_ACCESS)") };
        return { Outcome::device_error, QStringLiteral("OTP read failed: ") + tool_error(result) };
    }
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
    // As the window's worker: list right before writing, so a unit exchanged meanwhile is never
    // written; the port and serial number in the command close the remaining gap.
    const bool attached = still_attached(judged);
    if (m_stop.requested())
        return { Outcome::interrupted, QStringLiteral("stopped before the write") };
    if (!attached)
        return { Outcome::no_device,
                 QStringLiteral("the device changed before the write; nothing written") };

    report(QStringLiteral("write"),
           QStringLiteral("writing firmware %1").arg(m_settings.embedded.revision));
    // The runner lets a write run to its end even after a stop.
    const int written = download_fw(m_settings.image_path, judged, progress_report());
    if (m_stop.requested())
        return { Outcome::interrupted,
                 QStringLiteral("stopped after the write (exit code %1)").arg(written) };
    // A failed write may still have left the device restarting (a leave request that reports
    // an error, as some parts do): the read-back decides.
    const Outcome failure = written == 0 ? Outcome::read_back_differs : Outcome::write_failed;
    const QString write_text = written == 0
        ? QString()
        : QStringLiteral("the write failed (exit code %1); ").arg(written);
    if (written != 0)
        qInfo() << "Write to" << judged.port_path << "returned" << written << "; reading back";

    report(QStringLiteral("restart"), QStringLiteral("waiting for the device to restart"));
    const std::optional<ListedDevice> returned = wait_for_return(written == 0);
    if (m_stop.requested())
        return { Outcome::interrupted, QStringLiteral("stopped while waiting for the restart") };
    if (!returned)
        return { failure,
                 write_text
                     + QStringLiteral("the device did not come back within %1 s")
                           .arg(m_settings.restart_timeout_ms / 1000) };
    if (returned->serial != m_device.serial)
        return { Outcome::no_device,
                 write_text
                     + QStringLiteral(
                           "another device (serial %1) came back at the port; not verified")
                           .arg(returned->serial) };
    const Step back
        = identify(QStringLiteral("back"), QStringLiteral("back at %1:").arg(m_device.port_path));
    if (back.outcome == Outcome::interrupted)
        return back;
    if (back.outcome != Outcome::done)
        return { failure, write_text + QStringLiteral("after the restart: ") + back.reason };
    m_record.revision_after = m_info.FW_revision;

    report(QStringLiteral("read-back"), QStringLiteral("reading back and comparing"));
    const Comparison comparison = read_back();
    if (m_stop.requested())
        return { Outcome::interrupted, QStringLiteral("stopped during the read-back") };
    if (comparison == Comparison::equal)
        return { Outcome::done,
                 written == 0 ? QString() : write_text + QStringLiteral("but read back equal") };
    return { failure,
             write_text
                 + (comparison == Comparison::differs
                        ? QStringLiteral("the flash read back differs from the image")
                        : QStringLiteral("the flash could not be read back")) };
}

UnitFlow::Comparison UnitFlow::read_back()
{
    const DeviceSelection judged = m_device.selection();
    if (!still_attached(judged)) {
        qInfo() << "Device changed before the read-back; nothing read";
        return Comparison::not_read;
    }
    if (m_stop.requested())
        return Comparison::not_read;
    const QString read_back_path = unit_file(uploaded_fw);
    if (verify_fw(m_settings.image_path, read_back_path, judged, progress_report())) {
        qDebug() << "Uploaded FW matches";
        return Comparison::equal;
    }
    qDebug() << "Uploaded FW does not match";
    // A read that failed leaves no file, or a shorter one.
    return file_size(read_back_path) == file_size(m_settings.image_path) ? Comparison::differs
                                                                         : Comparison::not_read;
}

std::optional<ListedDevice> UnitFlow::wait_for_return(bool expect_absence)
{
    QElapsedTimer waited;
    waited.start();
    if (expect_absence) {
        while (waited.elapsed() < m_settings.leave_timeout_ms) {
            const PortListing listing = list_device_ports();
            if (listing.exit_code == 0 && !listing.at(m_device.port_path))
                break;
            if (m_stop.sleep(m_settings.poll_interval_ms))
                return std::nullopt;
        }
        waited.restart();
    }
    while (waited.elapsed() < m_settings.restart_timeout_ms) {
        const PortListing listing = list_device_ports();
        if (m_stop.requested())
            return std::nullopt;
        const ListedDevice *device = listing.at(m_device.port_path);
        if (device && device->complete())
            return *device;
        if (m_stop.sleep(m_settings.poll_interval_ms))
            return std::nullopt;
    }
    return std::nullopt;
}

void UnitFlow::report(const QString &step, const QString &message)
{
    m_reporter.step(step, message, fields());
}

void UnitFlow::progress(const QString &step, int percent)
{
    const QString phase = step.toLower();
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
    return [this](const QString &step, int percent) { progress(step, percent); };
}

QJsonObject UnitFlow::fields() const
{
    QJsonObject object { { QStringLiteral("port"), m_device.port_path },
                         { QStringLiteral("serial"), m_device.serial },
                         { QStringLiteral("embedded_revision"), m_settings.embedded.revision } };
    if (m_record.otp_product_type >= 0) {
        object.insert(QStringLiteral("otp_product_type"), m_record.otp_product_type);
        object.insert(QStringLiteral("otp_product"), m_record.otp_product);
        object.insert(QStringLiteral("revision"), m_info.FW_revision);
    }
    return object;
}

QString UnitFlow::unit_file(PayloadFile id) const
{
    return m_dir + QLatin1Char('/') + payload_file_name(id);
}
