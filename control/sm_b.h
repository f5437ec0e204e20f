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

    // Guards of the first decision. Each takes one answer of the upgrade session's judgement,
    // published by the worker with its latest sig_DevConn; none judges by itself.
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
    // The write failed: a click writes again.
    QState *B5 = nullptr;
    // The read-back could not be made, nothing was compared: a click checks again.
    QState *B10 = nullptr;

    // The connected device as judged when B1 was left; empty while in B1.
    DeviceInfo device_info;
    // The worker's identification that device_info came from; 0 while in B1.
    quint64 judged_identification() const { return m_identification; }
    // The serial number of the judged device, as listed; empty while in B1.
    QString judged_serial() const { return m_serial; }
    // What the session judged of that device and does next.
    Judgement judgement() const { return m_judged.judgement; }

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
    // The worker's write failed (the reason comes with the worker's sig_FwDownloadFailed), or
    // the device came back with an incomplete firmware.
    void sig_FwWriteFailed();
    // The worker's read-back could not be made (the reason comes with sig_FwUploadFailed).
    void sig_FwCheckFailed();

private:
    QState *add_state(const char *name);
    Situation situation() const { return m_judged.judgement.situation; }
    Action action() const { return m_judged.judgement.action; }

    SM_A *m_worker;
    // One copy of the worker's record per sig_DevConn, so that all guards and the exit
    // action of B1 see the same device.
    DeviceSnapshot m_judged;
    // The identification that device_info came from; requests are made for it only.
    quint64 m_identification = 0;
    QString m_serial;
};
