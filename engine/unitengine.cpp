#include "engine/unitengine.h"

#include "device/foreigntext.h"
#include "device/memoryoperations.h"
#include "engine/interruption.h"
#include "info/identification.h"

#include <QDebug>
#include <QElapsedTimer>

namespace {

PhaseOutcome outcome(PhaseResult result, const QString &reason = QString(),
                     const ToolResult &tool = ToolResult())
{
    return { result, reason, tool };
}

} // namespace

QString tool_error_text(const ToolResult &result)
{
    const QStringList lines = result.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString text = QStringLiteral("exit code %1").arg(result.exit_code);
    if (!lines.isEmpty())
        text += QStringLiteral(", ") + escaped_text(lines.constLast().trimmed());
    return text;
}

UnitEngine::UnitEngine(const EngineFiles &files, const Interruption &stop)
    : m_files(files), m_stop(&stop)
{
}

PhaseOutcome UnitEngine::refused_or(const ToolResult &result, PhaseResult otherwise,
                                    const QString &reason) const
{
    switch (hint_from_errors(result.errors)) {
    case access_denied:
        return outcome(PhaseResult::access_denied,
                       QStringLiteral("the device cannot be opened (access denied)"), result);
    case device_busy:
        return outcome(PhaseResult::busy,
                       QStringLiteral("the device is busy: another program holds it"), result);
    default:
        break;
    }
    if (result.errors.contains(QLatin1String("No DFU capable USB device available")))
        return outcome(PhaseResult::no_device,
                       QStringLiteral("the device was gone when the tool started"), result);
    return outcome(otherwise,
                   reason + QStringLiteral(" (") + tool_error_text(result) + QLatin1Char(')'),
                   result);
}

PhaseOutcome UnitEngine::identify(const DeviceSelection &device, DeviceInfo &info) const
{
    const ToolResult result = identify_device(info, device, m_files.otp, m_files.fw_info);
    if (result.exit_code == 0)
        return outcome(PhaseResult::ok, QString(), result);
    if (m_stop->requested())
        return outcome(PhaseResult::interrupted, QStringLiteral("stopped while identifying"),
                       result);
    return refused_or(result, PhaseResult::tool_failed, QStringLiteral("OTP read failed"));
}

PhaseOutcome UnitEngine::write(const DeviceSelection &device,
                               const ToolProgress::Report &progress) const
{
    const bool attached = still_attached(device);
    if (m_stop->requested())
        return outcome(PhaseResult::interrupted, QStringLiteral("stopped before the write"));
    if (!attached) {
        qInfo() << "Device changed before the write; nothing written";
        return outcome(PhaseResult::no_device,
                       QStringLiteral("the device changed before the write; nothing written"));
    }
    // The runner lets a write run to its end even after a stop.
    m_stop->writing(true);
    const ToolResult result = write_flash(m_files.image, device, progress);
    m_stop->writing(false);
    if (result.exit_code == 0)
        return outcome(PhaseResult::ok, QString(), result);
    // Some parts restart without answering the leave request: the image is written whole, and
    // the read-back after the restart decides.
    if (result.output.contains(QLatin1String("File downloaded successfully"))) {
        qInfo() << "The image was written; the device left without confirming";
        return outcome(PhaseResult::ok,
                       QStringLiteral("written; the device did not confirm the restart (%1)")
                           .arg(tool_error_text(result)),
                       result);
    }
    const PhaseOutcome refused
        = refused_or(result, PhaseResult::write_failed, QStringLiteral("the write failed"));
    if (refused.result != PhaseResult::write_failed)
        return refused;
    // A device that is gone now was lost during the write; with a stop pending the listing is
    // cut short and tells nothing.
    if (!m_stop->requested() && !still_attached(device))
        return outcome(PhaseResult::device_lost,
                       QStringLiteral("the device went away during the write (%1)")
                           .arg(tool_error_text(result)),
                       result);
    return refused;
}

PhaseOutcome UnitEngine::await_restart(const ListedDevice &device, const RestartTimes &times,
                                       ListedDevice *returned) const
{
    const auto stopped = [] {
        return outcome(PhaseResult::interrupted,
                       QStringLiteral("stopped while waiting for the restart"));
    };
    QElapsedTimer waited;
    waited.start();
    // First it leaves its bootloader; a device that never seems to is waited for all the same.
    while (waited.elapsed() < times.leave_timeout_ms) {
        const PortListing listing = list_device_ports();
        if (listing.exit_code == 0 && !listing.at(device.port_path))
            break;
        if (m_stop->sleep(times.poll_interval_ms))
            return stopped();
    }
    waited.restart();
    while (waited.elapsed() < times.restart_timeout_ms) {
        const PortListing listing = list_device_ports();
        if (m_stop->requested())
            return stopped();
        const ListedDevice *back = listing.at(device.port_path);
        if (back && back->complete()) {
            if (returned)
                *returned = *back;
            if (back->serial != device.serial)
                return outcome(PhaseResult::device_changed,
                               QStringLiteral("another device (serial %1) came back at the port; "
                                              "not verified")
                                   .arg(back->serial));
            return outcome(PhaseResult::ok);
        }
        if (m_stop->sleep(times.poll_interval_ms))
            return stopped();
    }
    return outcome(PhaseResult::not_back,
                   QStringLiteral("the device did not come back within %1 s")
                       .arg(times.restart_timeout_ms / 1000));
}

PhaseOutcome UnitEngine::read_back(const DeviceSelection &device,
                                   const ToolProgress::Report &progress) const
{
    const bool attached = still_attached(device);
    if (m_stop->requested())
        return outcome(PhaseResult::interrupted, QStringLiteral("stopped before the read-back"));
    if (!attached) {
        qInfo() << "Device changed before the read-back; nothing read";
        return outcome(PhaseResult::no_device,
                       QStringLiteral("the device changed before the read-back; nothing read"));
    }
    const int length = file_size(m_files.image);
    if (length <= 0)
        return outcome(PhaseResult::not_read, QStringLiteral("the image cannot be read"));
    const ToolResult result = read_flash(m_files.read_back, length, device, progress);
    if (result.exit_code != 0) {
        // Nothing was compared when a stop cut the read-back.
        if (m_stop->requested()) {
            qDebug() << "Uploaded FW not compared: the read-back was cancelled";
            return outcome(PhaseResult::interrupted, QStringLiteral("stopped during the read-back"),
                           result);
        }
        qDebug() << "Uploaded FW does not match";
        return refused_or(result, PhaseResult::not_read,
                          QStringLiteral("the flash could not be read back"));
    }
    if (same_file_content(m_files.image, m_files.read_back)) {
        qDebug() << "Uploaded FW matches";
        return outcome(PhaseResult::ok, QString(), result);
    }
    qDebug() << "Uploaded FW does not match";
    if (file_size(m_files.read_back) != length)
        return outcome(PhaseResult::not_read, QStringLiteral("the flash came back short"), result);
    return outcome(PhaseResult::differs,
                   QStringLiteral("the flash read back differs from the image"), result);
}
