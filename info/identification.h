#pragma once
// Identifies a connected device from its OTP record and its firmware information block.

#include "device/toolrunner.h"
#include "info/fwinfo.h"

ToolResult identify_device(DeviceInfo &info);
