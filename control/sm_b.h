#pragma once
// The upgrade state machine: turns the device worker's events into the user-level states of
// an upgrade and asks the worker to write or verify the firmware.

#include "control/sm_a.h"
#include "info/eligibility.h"
#include "info/fwinfo.h"

#include <QState>
#include <QStateMachine>
#include <QString>

class SM_B : public QStateMachine {
    Q_OBJECT

public:
    SM_B(SM_A *worker, quint8 valid_type, const QString &desired_revision);
    ~SM_B() override;

    void add_debug_connections();

    // Guards of the first decision; they judge the record the worker published with its
    // latest sig_DevConn.
    bool device_has_valid_type() const;
    bool otp_is_blank() const;
    bool device_has_invalid_type() const;
    bool fw_revision_differs() const;
    bool fw_revision_matches() const;

    // Written by the constructor, read by the guards.
    const quint8 valid_device_type;
    const QString desired_fw_revision;

    QState *B1 = nullptr;
    QState *B2 = nullptr;
    QState *B3 = nullptr;
    QState *B4 = nullptr;
    QState *B6 = nullptr;
    QState *B7 = nullptr;
    QState *B8 = nullptr;
    QState *B9 = nullptr;
    // The write failed: told at once; a click tries again.
    QState *B5 = nullptr;

    // The connected device as judged when B1 was left; empty while in B1.
    DeviceInfo device_info;
    // The worker's identification that device_info came from; 0 while in B1.
    quint64 judged_identification() const { return m_identification; }
    // The serial number of the judged device, as listed; empty while in B1.
    QString judged_serial() const { return m_serial; }

public slots:
    void do_download();

signals:
    void sig_UpgradeImpossible();
    void sig_UpgradePossible();
    void sig_DifferingRevision();
    void sig_DoDownload();
    void sig_UploadingVerifying();
    void sig_FwMatches();
    void sig_FwDiffers();
    void sig_DeviceConnected();
    void sig_InvalidProduct();
    // The worker's write failed (the reason comes with the worker's sig_FwDownloadFailed).
    void sig_FwWriteFailed();

private:
    QState *add_state(const char *name);
    // The shared judgement of the record copied with the latest sig_DevConn.
    Verdict verdict() const;

    SM_A *m_worker;
    // One copy of the worker's record per sig_DevConn, so that all guards and the exit
    // action of B1 see the same device.
    DeviceSnapshot m_judged;
    // The identification that device_info came from; requests are made for it only.
    quint64 m_identification = 0;
    QString m_serial;
};
