#pragma once
// Identifies a connected device from its OTP record and its firmware information block.

#include "device/deviceselection.h"
#include "device/toolrunner.h"
#include "info/fwinfo.h"

ToolResult identify_device(DeviceInfo &info);
// The same for the device the selection names, reading into the given files, so that several
// devices can be identified at once.
ToolResult identify_device(DeviceInfo &info, const DeviceSelection &device, const QString &otp_path,
                           const QString &fw_info_path);
