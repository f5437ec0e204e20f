/*
 * Turns the worker's signals into a state graph for one upgrade: a connected device leads out of
 * B1, and the session's judgement picks the target. Entering B3 or B4 sends the worker a request
 * whose answering signals choose the next state, while a user's click arrives as sig_DoDownload.
 * The guards read m_judged, the copy taken on sig_DevConn; device_info, m_identification and
 * m_serial are filled from it when B1 is left and cleared when B1 is entered again.
 */
#include "control/sm_b.h"

#include "control/guardedtransition.h"
#include "info/eligibility.h"

#include <QDebug>

#include <cstdio>

// Only wires the machine; B1 is entered once the machine is started. The worker is not owned and
// must outlive every state entry that calls it.
SM_B::SM_B(SM_A *worker, quint8 valid_type, const QString &desired_revision)
    : QStateMachine(nullptr), valid_device_type(valid_type), desired_fw_revision(desired_revision),
      m_worker(worker)
{
    // The session judges by the same terms; the worker thread has not started yet.
    worker->set_session_terms(valid_type, desired_revision);
    // Made before any transition is registered, so on every sig_DevConn the copy is taken
    // before the machine tests its transitions.
    connect(worker, &SM_A::sig_DevConn, this, [this] { m_judged = m_worker->published_device(); });

    B1 = add_state("B1: No (DFU-SE) dev. conn.");
    B2 = add_state("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = add_state("B3: Upgrading FW");
    B4 = add_state("B4: Uploading and verifying FW");
    B6 = add_state("B6: FW in dev. matches");
    B7 = add_state("B7: FW in dev. differs");
    B8 = add_state("B8: Invalid (DFU-SE) dev. conn.");
    B9 = add_state("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    B5 = add_state("B5: FW write failed");
    B10 = add_state("B10: FW check failed");
    setInitialState(B1);

    const auto guarded = [this, worker](GuardedTransition::Guard guard, QState *target) {
        auto *transition = new GuardedTransition(worker, SIGNAL(sig_DevConn()), std::move(guard));
        transition->setTargetState(target);
        B1->addTransition(transition);
    };
    // Qt takes the first transition whose guard passes, in the order added here. If none passes,
    // the machine stays in B1 and its exit action does not run.
    guarded([this] { return otp_is_blank(); }, B9);
    guarded([this] { return device_has_invalid_type(); }, B8);
    guarded([this] { return fw_revision_differs(); }, B2);
    guarded([this] { return fw_revision_matches(); }, B4);

    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B3->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // B4 has no transition on sig_NoDevConn: only a match, a difference or sig_FwUploadFailed
    // leads out, so the worker has to answer each comparison request, even one it drops.
    B4->addTransition(worker, &SM_A::sig_FwUploadedMatches, B6);
    B4->addTransition(worker, &SM_A::sig_FwUploadedDiffers, B7);
    B6->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B8->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // Nothing is written to a device without a product identity: the session refuses it.
    B9->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // A failed write is a failure at once, never the restart of a written device.
    B3->addTransition(worker, &SM_A::sig_FwDownloadFailed, B5);
    B5->addTransition(this, &SM_B::sig_DoDownload, B3);
    B5->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // A read-back that could not be made is never a difference; a click checks again.
    B4->addTransition(worker, &SM_A::sig_FwUploadFailed, B10);
    B10->addTransition(this, &SM_B::sig_DoDownload, B4);
    B10->addTransition(worker, &SM_A::sig_NoDevConn, B1);

    connect(
        B1, &QState::entered, this,
        [this] {
            emit sig_UpgradeImpossible();
            device_info = DeviceInfo();
            m_identification = 0;
            m_serial.clear();
        },
        Qt::DirectConnection);
    // A state's exit runs before the target's entry, so B4, entered straight from B1, already
    // finds the new m_identification for its request instead of the 0 set in B1.
    connect(
        B1, &QState::exited, this,
        [this] {
            device_info = m_judged.info;
            m_identification = m_judged.identification;
            m_serial = m_judged.serial;
            qInfo().noquote() << "Device connected with:\n" << device_info;
            emit sig_DeviceConnected();
        },
        Qt::DirectConnection);
    connect(
        B2, &QState::entered, this,
        [this] {
            emit sig_UpgradePossible();
            emit sig_DifferingRevision();
        },
        Qt::DirectConnection);
    // A finished write has no transition of its own: B3 is left on sig_NoDevConn, after which the
    // device is judged afresh from B1, or on sig_FwDownloadFailed.
    connect(
        B3, &QState::entered, this,
        [this] { m_worker->set_request(download_request, m_identification); },
        Qt::DirectConnection);
    // Runs on arrival from B1 and again from B10, so a repeated check is simply a new request with
    // the same identification.
    connect(
        B4, &QState::entered, this,
        [this] {
            emit sig_UploadingVerifying();
            m_worker->set_request(verify_request, m_identification);
        },
        Qt::DirectConnection);
    connect(
        B6, &QState::entered, this, [this] { emit sig_FwMatches(); }, Qt::DirectConnection);
    connect(
        B7, &QState::entered, this,
        [this] {
            emit sig_UpgradePossible();
            emit sig_FwDiffers();
        },
        Qt::DirectConnection);
    connect(
        B8, &QState::entered, this, [this] { emit sig_InvalidProduct(); }, Qt::DirectConnection);
    connect(
        B5, &QState::entered, this,
        [this] {
            emit sig_UpgradePossible();
            emit sig_FwWriteFailed();
        },
        Qt::DirectConnection);
    // The click offered here leads to B4, so it repeats the read-back and writes nothing.
    connect(
        B10, &QState::entered, this,
        [this] {
            emit sig_UpgradePossible();
            emit sig_FwCheckFailed();
        },
        Qt::DirectConnection);
    // B2 emits sig_DifferingRevision too; the signal sent just before it tells the two apart.
    connect(
        B9, &QState::entered, this,
        [this] {
            emit sig_UpgradeImpossible();
            emit sig_DifferingRevision();
        },
        Qt::DirectConnection);
}

SM_B::~SM_B() = default;

// The machine owns the added state and deletes it. The name serves as the label in the trace
// lines.
QState *SM_B::add_state(const char *name)
{
    auto *state = new QState();
    state->setObjectName(QLatin1String(name));
    addState(state);
    return state;
}

// The current state gives the click its meaning: a write from B2, B5 or B7, another read-back from
// B10, and nothing elsewhere.
void SM_B::do_download()
{
    emit sig_DoDownload();
}

// Reads m_judged because device_info is still empty while the guards of B1 run. Each call prints a
// line: a valid record of the accepted type that goes to B4 prints three, one for each guard after
// otp_is_blank.
bool SM_B::device_has_valid_type() const
{
    const DeviceInfo &info = m_judged.info;
    printf("device_has_valid_type(%i): valid %i, device_type: %i\n", int(valid_device_type),
           info.valid ? 1 : 0, int(info.device_type));
    // Flushed so that the line keeps its place among the log lines.
    fflush(stdout);
    return has_accepted_type(info, valid_device_type);
}

// Each guard takes one answer of the session's judgement; the trace line still marks every
// guard that looks at the product type, as the log has always shown.
bool SM_B::otp_is_blank() const
{
    return situation() == Situation::blank_otp;
}

// An invalid record returns before the trace line. Otherwise the type check and the session must
// agree.
bool SM_B::device_has_invalid_type() const
{
    if (!m_judged.info.valid)
        return false;
    return !device_has_valid_type() && situation() == Situation::other_product;
}

bool SM_B::fw_revision_differs() const
{
    return device_has_valid_type() && action() == Action::offer_write;
}

// Decided by the session's action, not by comparing revisions here; passing starts a read-back
// without a click.
bool SM_B::fw_revision_matches() const
{
    return device_has_valid_type() && action() == Action::compare_first;
}

// Call once: a second call would connect everything again and double each line.
void SM_B::add_debug_connections()
{
    qInfo() << "SM_B: Add connections to show emitted signals";
    const auto trace_signal = [this](void (SM_B::*signal)(), const char *name) {
        const QString text = QStringLiteral("SM_B: /sig_") + QLatin1String(name);
        connect(
            this, signal, this, [text] { qDebug() << text; }, Qt::DirectConnection);
    };
    trace_signal(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
    trace_signal(&SM_B::sig_UpgradePossible, "UpgradePossible");
    trace_signal(&SM_B::sig_DifferingRevision, "DifferingRevision");
    trace_signal(&SM_B::sig_DoDownload, "DoDownload");
    trace_signal(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
    trace_signal(&SM_B::sig_FwMatches, "FwMatches");
    trace_signal(&SM_B::sig_FwDiffers, "FwDiffers");
    trace_signal(&SM_B::sig_DeviceConnected, "DeviceConnected");
    trace_signal(&SM_B::sig_InvalidProduct, "InvalidProduct");
    trace_signal(&SM_B::sig_FwWriteFailed, "FwWriteFailed");
    trace_signal(&SM_B::sig_FwCheckFailed, "FwCheckFailed");

    // These connections come after the constructor's, so the signals a state emits on entry are
    // logged before its "entered" line.
    for (QState *state : { B1, B2, B3, B4, B6, B7, B8, B5, B10 }) {
        const QString text = QStringLiteral("SM_B: entered %1").arg(state->objectName());
        connect(
            state, &QState::entered, this, [text] { qDebug() << text; }, Qt::DirectConnection);
    }
}
