/*
 * Runs the tool for one unit and turns what each run leaves (exit code, error words, listings,
 * files) into a PhaseOutcome. The OTP read while identifying is handed back in for the write,
 * which compares it with a fresh read; the restart and the read-back rely on new listings and on
 * the image file. The phases share the work files and the stop request: the methods are const, yet
 * they replace files, so two phases must not use one set of files at once. Outside the write
 * itself, a stop is looked for before a failure is explained, because a run that was cut looks
 * like one that failed.
 */
#include "engine/unitengine.h"

#include "device/foreigntext.h"
#include "device/memoryoperations.h"
#include "device/workarea.h"
#include "device/writemarker.h"
#include "engine/interruption.h"
#include "info/identification.h"
#include "info/otpinfo.h"
#include "info/productcatalogue.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

PhaseOutcome outcome(PhaseResult result, const QString &reason = QString(),
                     const ToolResult &tool = ToolResult())
{
    return { result, reason, tool };
}

// dfu-util's words for a file it cannot create (-U) or open (-D).
bool work_area_file_refused(const QString &errors)
{
    // Built once, on the first call, and then only matched against, which units' threads may do at
    // the same time.
    static const QRegularExpression refused(
        QStringLiteral("(Cannot open file .* for writing|Could not open file .* for reading)"));
    return refused.match(errors).hasMatch();
}

} // namespace

// A run with a hung text is told by that text alone. Otherwise only the last non-empty error line
// is used: exit code 74 with the errors "a", "b" and an empty line gives "exit code 74, b". With
// no error lines the exit code stands alone.
QString tool_error_text(const ToolResult &result)
{
    if (!result.hung.isEmpty())
        return result.hung;
    const QStringList lines = result.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString text = QStringLiteral("exit code %1").arg(result.exit_code);
    if (!lines.isEmpty())
        text += QStringLiteral(", ") + escaped_text(lines.constLast().trimmed());
    return text;
}

// The files' paths are copied, but the stop is kept as a pointer, so the Interruption must outlive
// the engine.
UnitEngine::UnitEngine(const EngineFiles &files, const Interruption &stop)
    : m_files(files), m_stop(&stop)
{
}

// Looks for a cause in the tool's error words, from the specific to the general: access denied,
// busy, a work file that can't be used, no device. Only when none fits does it return otherwise,
// with the given reason and the tool's last line in brackets. A result other than otherwise
// therefore means that a cause was recognised, which the write relies on.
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
    // The tool could not make or read a file in the work area: the PC's problem, never the
    // device's (a full disk, a folder taken away or one it cannot name).
    if (work_area_file_refused(result.errors))
        return outcome(PhaseResult::tool_not_runnable,
                       QStringLiteral("the work folder on this PC cannot be used (%1)")
                           .arg(tool_error_text(result)),
                       result);
    // Matched by the tool's exact wording; a changed message would fall through to the general
    // failure below.
    if (result.errors.contains(QLatin1String("No DFU capable USB device available")))
        return outcome(PhaseResult::no_device,
                       QStringLiteral("the device was gone when the tool started"), result);
    return outcome(otherwise,
                   reason + QStringLiteral(" (") + tool_error_text(result) + QLatin1Char(')'),
                   result);
}

// A complete identification counts even when a stop arrives meanwhile; the stop is asked about
// only after a failed run, so that a cut run isn't told as a failed OTP read.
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

namespace {

QString unit_text(const QString &serial, int devnum)
{
    return QStringLiteral("serial %1 at bus address %2").arg(serial).arg(devnum);
}

QString product_text(const OtpInfo &otp)
{
    if (otp.blank)
        return QStringLiteral("a blank OTP");
    return QStringLiteral("%1 (type %2)")
        .arg(short_name_of(otp.product.type))
        .arg(otp.product.type);
}

// Only the fields that name the product are compared, with the valid and blank marks. The raw type
// is compared beside the type, so two different raw values that read as the same type still count
// as a change.
bool same_product(const OtpInfo &a, const OtpInfo &b)
{
    return a.valid == b.valid && a.blank == b.blank && a.product.raw_type == b.product.raw_type
        && a.product.type == b.product.type;
}

// For a unit that is present but is not the one identified; a unit that is missing is told as
// no_device instead. Both end as the same outcome for the unit.
PhaseOutcome changed(const QString &what)
{
    qInfo() << "Device changed before the write; nothing written";
    return outcome(
        PhaseResult::device_changed,
        QStringLiteral("the device changed before the write (%1); nothing written").arg(what));
}

} // namespace

// Two checks, the quick one first: the listing must show the same serial number and bus address,
// then the OTP is read again and must name the same product. The second catches what a listing
// can't show.
PhaseOutcome UnitEngine::same_unit_before_write(const ListedDevice &device,
                                                const OtpInfo &otp) const
{
    const PortListing listing = list_device_ports();
    // Asked before the listing is used: a stop can cut the listing short, and a short listing
    // would look like a device that has gone.
    if (m_stop->requested())
        return outcome(PhaseResult::interrupted, QStringLiteral("stopped before the write"));
    // Without a port path only a sole listed device will do; with two listed the pointer stays
    // null and nothing is written. The pointer refers into listing, which must stay alive while it
    // is used.
    const ListedDevice *listed = device.port_path.isEmpty()
        ? (listing.devices.size() == 1 ? &listing.devices.first() : nullptr)
        : listing.at(device.port_path);
    if (!listed || !listed->complete()) {
        qInfo() << "Device changed before the write; nothing written";
        return outcome(PhaseResult::no_device,
                       QStringLiteral("the device was gone before the write; nothing written"));
    }
    // A re-plug gives a new bus address, even to the same unit: it is judged anew.
    if (listed->serial != device.serial || listed->devnum != device.devnum)
        return changed(QStringLiteral("identified as %1, now %2")
                           .arg(unit_text(device.serial, device.devnum),
                                unit_text(listed->serial, listed->devnum)));
    // The file may still hold the OTP from the identification. Removing it makes sure that the
    // comparison below sees only what this read brings.
    remove_file_if_present(m_files.otp);
    const ToolResult read
        = run_tool(cmd_upload_otp, QStringList { m_files.otp } + device.selection().arguments());
    // Before the exit code, since a read cut by the stop also ends with an error.
    if (m_stop->requested())
        return outcome(PhaseResult::interrupted, QStringLiteral("stopped before the write"));
    if (read.exit_code != 0)
        return refused_or(read, PhaseResult::tool_failed,
                          QStringLiteral("the OTP could not be read again before the write; "
                                         "nothing written"));
    const OtpInfo again = read_otp_info(m_files.otp);
    if (!same_product(again, otp))
        return changed(
            QStringLiteral("its OTP names %1, not %2").arg(product_text(again), product_text(otp)));
    return outcome(PhaseResult::ok);
}

// The result is sorted in a fixed order: a hung write, a clean exit, a complete download without
// confirmation, a cause known from the tool's words, a lost device, and last a plain write
// failure.
PhaseOutcome UnitEngine::write(const ListedDevice &device, const OtpInfo &otp,
                               const ToolProgress::Report &progress) const
{
    // Nothing may be put between this check and the write that gives time to exchange the unit. A
    // failed check is returned as it is, before any write was announced.
    const PhaseOutcome same = same_unit_before_write(device, otp);
    if (!same.ok())
        return same;
    const DeviceSelection selected = device.selection();
    // The runner lets a write run to its end even after a stop.
    m_stop->writing(true);
    // The lambda bounds the marker's life: its note is made before the tool starts and goes as
    // soon as the tool has ended, before the end of the write is announced below.
    const ToolResult result = [&] {
        // Should the program die during the write, its next start tells of the unit.
        const WriteMarker marker(device.serial, device.port_path);
        return write_flash(m_files.image, selected, progress);
    }();
    // Pairs with writing(true) above and comes before every return that follows, so that a stop
    // waiting for the write isn't held any longer.
    m_stop->writing(false);
    // Tested before the exit code: a write that outlived its limit is not taken as good even if
    // the tool ended with 0.
    if (!result.hung.isEmpty())
        return outcome(PhaseResult::write_hung,
                       result.hung
                           + QStringLiteral("; the unit's flash is not known good: write "
                                            "it again"),
                       result);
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
    // Any other result names a cause already, so the device isn't looked for again.
    if (refused.result != PhaseResult::write_failed)
        return refused;
    // A device that is gone now was lost during the write; with a stop pending the listing is
    // cut short and tells nothing.
    if (!m_stop->requested() && !still_attached(selected))
        return outcome(PhaseResult::device_lost,
                       QStringLiteral("the device went away during the write (%1)")
                           .arg(tool_error_text(result)),
                       result);
    // The plain failure: the device is still listed, or a stop is pending and its absence could
    // not be told.
    return refused;
}

// Waits in two stages, each with its own limit: with the default times up to about 5 s for the
// device to leave and then 30 s for it to return. The limits are tested between rounds, so a slow
// listing can stretch them. The device is looked up by port path alone, because its bus address is
// expected to change.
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
        // A failed listing may lack the device merely because it failed, so only one with exit
        // code 0 proves that it left.
        if (listing.exit_code == 0 && !listing.at(device.port_path))
            break;
        if (m_stop->sleep(times.poll_interval_ms))
            return stopped();
    }
    // The second limit counts from here, so time spent on leaving doesn't shorten the time to
    // return.
    waited.restart();
    while (waited.elapsed() < times.restart_timeout_ms) {
        const PortListing listing = list_device_ports();
        // The listing just made may have been cut by the stop, so it is not looked at.
        if (m_stop->requested())
            return stopped();
        const ListedDevice *back = listing.at(device.port_path);
        // An entry that isn't complete yet is treated like a missing one and polled again, since
        // its serial number couldn't be relied on below.
        if (back && back->complete()) {
            // Filled before the serial number is compared, so it also describes a stranger that
            // came back; after a time-out or a stop it is left untouched. A null pointer is
            // allowed.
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
    // Told in whole seconds: 30000 ms reads as "30 s".
    return outcome(PhaseResult::not_back,
                   QStringLiteral("the device did not come back within %1 s")
                       .arg(times.restart_timeout_ms / 1000));
}

// ok means that the bytes were read and equal the image. differs is kept for a read-back of full
// length; everything that prevented a comparison gets another result, so that a reading problem
// isn't taken for bad flash.
PhaseOutcome UnitEngine::read_back(const DeviceSelection &device,
                                   const ToolProgress::Report &progress) const
{
    const bool attached = still_attached(device);
    // A stop may have cut the listing behind attached, so attached counts only when no stop is
    // pending.
    if (m_stop->requested())
        return outcome(PhaseResult::interrupted, QStringLiteral("stopped before the read-back"));
    if (!attached) {
        qInfo() << "Device changed before the read-back; nothing read";
        return outcome(PhaseResult::no_device,
                       QStringLiteral("the device changed before the read-back; nothing read"));
    }
    // The image's size sets how much flash is read, so flash beyond the image's end isn't
    // compared. An empty or unreadable image is refused here, before the tool runs.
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
        // Nothing was compared: a failed read-back is never told as a difference.
        qDebug() << "Uploaded FW not compared: the flash could not be read back";
        // Keeps a recognised cause, such as a busy device, and gives not_read only for the rest.
        return refused_or(result, PhaseResult::not_read,
                          QStringLiteral("the flash could not be read back"));
    }
    if (same_file_content(m_files.image, m_files.read_back)) {
        qDebug() << "Uploaded FW matches";
        return outcome(PhaseResult::ok, QString(), result);
    }
    // Sizes are looked at only after the contents failed to match, to tell a short read from a
    // real difference: for an image of 1000 bytes, 600 read bytes give not_read, while 1000 with
    // one wrong byte give differs.
    if (file_size(m_files.read_back) != length) {
        qDebug() << "Uploaded FW not compared: the flash came back short";
        return outcome(PhaseResult::not_read, QStringLiteral("the flash came back short"), result);
    }
    qDebug() << "Uploaded FW does not match";
    return outcome(PhaseResult::differs,
                   QStringLiteral("the flash read back differs from the image"), result);
}
