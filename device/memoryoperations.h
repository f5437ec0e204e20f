#pragma once
// Reads and writes the device's flash through the device tool.

#include "device/toolprogress.h"

#include <QString>

// A non-empty serial number restricts the run to that one device (dfu-util -S): the tool then
// refuses any other device that may have been plugged in since it was identified.
int upload_fw(const QString &target_path, int length, const QString &serial = QString(),
              const ToolProgress::Report &progress = ToolProgress::Report());
int download_fw(const QString &image_path, const QString &serial = QString(),
                const ToolProgress::Report &progress = ToolProgress::Report());
int file_size(const QString &path);
bool same_file_content(const QString &a, const QString &b);
bool verify_fw(const QString &image_path, const QString &read_back_path,
               const QString &serial = QString(),
               const ToolProgress::Report &progress = ToolProgress::Report());
