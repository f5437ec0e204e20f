#pragma once
// The command line and the preparation of the device side.

#include "device/buildplatform.h"

#include <QString>
#include <QStringList>

class QCoreApplication;

extern bool use_log_window;

// Ends the process with status 1 on an undeclared option or a malformed command line.
void parse_options(QCoreApplication *app);
void parse_options(const QStringList &arguments);
void select_tool();
void prepare_payload();
