/*
 * Connects a lambda to each listed signal that appends a fixed name to the caller's list. The list
 * is held by reference, so it must outlive the connections.
 */
#pragma once
// Records the names of the upgrade state machine's signals, in the order they are emitted.

#include "control/sm_b.h"

#include <QStringList>

inline void record_machine_signals(SM_B &machine, QStringList &emitted)
{
    const auto record = [&machine, &emitted](void (SM_B::*signal)(), const char *name) {
        // The machine is also the context object, so its destruction ends the connection. Only the
        // pointer to the name is captured, which needs string literals.
        QObject::connect(&machine, signal, &machine,
                         [&emitted, name] { emitted << QLatin1String(name); });
    };
    record(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
    record(&SM_B::sig_UpgradePossible, "UpgradePossible");
    record(&SM_B::sig_DifferingRevision, "DifferingRevision");
    record(&SM_B::sig_DoDownload, "DoDownload");
    record(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
    record(&SM_B::sig_FwMatches, "FwMatches");
    record(&SM_B::sig_FwDiffers, "FwDiffers");
    record(&SM_B::sig_DeviceConnected, "DeviceConnected");
    record(&SM_B::sig_InvalidProduct, "InvalidProduct");
}
