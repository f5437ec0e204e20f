/*
 * Fills a DeviceInfo in two steps: the OTP record supplies the device type, then the firmware
 * block supplies the revision, which is taken over only if both name the same product type. The
 * exit code returned is that of the OTP read, so a failed firmware read does not show in it.
 */
#include "info/identification.h"

#include "device/toolrunner.h"
#include "device/workarea.h"
#include "info/otpinfo.h"

#include <QDebug>

ToolResult identify_device(DeviceInfo &info)
{
    return identify_device(info, DeviceSelection(), work_path(uploaded_otp),
                           work_path(uploaded_fw_info));
}

ToolResult identify_device(DeviceInfo &info, const DeviceSelection &device, const QString &otp_path,
                           const QString &fw_info_path)
{
    remove_file_if_present(otp_path);
    ToolResult result = run_tool(cmd_upload_otp, QStringList { otp_path } + device.arguments());
    // On failure the caller's info keeps its previous contents.
    if (result.exit_code != 0)
        return result;

    // Start from the empty record, so nothing of a device identified earlier survives
    // (a revision left over from it would look like this device's).
    info = DeviceInfo();
    info.otp = read_otp_info(otp_path);
    if (info.otp.blank)
        qInfo().noquote() << result.output + QStringLiteral("OTP is blank.\n");
    // Means only that the OTP was read: a blank or unusable one leaves device_type at 0.
    info.valid = true;
    info.device_type = info.otp.product.type;
    qInfo() << info.otp.text();

    info.fw = upload_fw_info(fw_info_path, device);
    // A failed firmware read gives type 0, so with an OTP type of 43 FW_revision stays empty.
    if (info.fw.product.type == info.otp.product.type) {
        info.FW_revision = info.fw.revision;
        qInfo() << info;
        qInfo() << info.fw;
        return result;
    }

    result.output += QStringLiteral("FW assumed invalid because of product type mismatch.")
        + QStringLiteral("\nOTP contains") + info.otp.product.text()
        + QStringLiteral("\nwhereas FW contains\n") + info.fw.text();
    qInfo().noquote() << result.output;
    info.fw.valid = false;
    return result;
}
