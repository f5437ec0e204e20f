#pragma once
// Reads and writes the device's flash through the device tool.

#include "info/fwinfo.h"

#include <QString>

FwInfo upload_fw_info();
int upload_fw(const QString &target_path, int length);
int download_fw(const QString &image_path);
int file_size(const QString &path);
bool same_file_content(const QString &a, const QString &b);
bool verify_fw(const QString &image_path, const QString &read_back_path);
