#pragma once
// Reads and writes the device's flash through the device tool.

#include "device/deviceselection.h"
#include "device/toolprogress.h"
#include "device/toolrunner.h"

#include <QString>

// A non-empty serial number restricts the run to that one device (dfu-util -S): the tool then
// refuses any other device that may have been plugged in since it was identified.
int upload_fw(const QString &target_path, int length, const QString &serial = QString());
int download_fw(const QString &image_path, const QString &serial = QString());
int file_size(const QString &path);
bool same_file_content(const QString &a, const QString &b);
bool verify_fw(const QString &image_path, const QString &read_back_path,
               const QString &serial = QString());

// The same for the device at a USB port as well (dfu-util -p, then -S), so that units plugged in
// side by side, even with equal serial numbers, are never mixed up; the tool's progress bars go
// to progress as they arrive.
// The runs themselves, with everything the tool said, for callers that tell failures apart.
ToolResult read_flash(const QString &target_path, int length, const DeviceSelection &device,
                      const ToolProgress::Report &progress = ToolProgress::Report());
ToolResult write_flash(const QString &image_path, const DeviceSelection &device,
                       const ToolProgress::Report &progress = ToolProgress::Report());

int upload_fw(const QString &target_path, int length, const DeviceSelection &device,
              const ToolProgress::Report &progress = ToolProgress::Report());
int download_fw(const QString &image_path, const DeviceSelection &device,
                const ToolProgress::Report &progress = ToolProgress::Report());
bool verify_fw(const QString &image_path, const QString &read_back_path,
               const DeviceSelection &device,
               const ToolProgress::Report &progress = ToolProgress::Report());
