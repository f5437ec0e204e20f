#include "control/sm_a.h"

#include "device/devicediscovery.h"
#include "device/foreigntext.h"
#include "device/workarea.h"
#include "engine/progressmapping.h"
#include "threads/handoverlocker.h"

#include <QDeadlineTimer>
#include <QDebug>

#include <utility>

std::atomic<bool> first_pass { true };

namespace {

// Whether the signal traced last was a polling one; shared by every worker's trace.
std::atomic<bool> last_trace_was_polling { false };

// Traces one worker signal, keeping an idle worker's repeated polling signals out of the log.
struct SignalTrace {
    QString name;
    bool polling;

    void operator()() const
    {
        const bool previous_polling = last_trace_was_polling.exchange(polling);
        if (previous_polling
            && (name == QLatin1String("NoDevConn") || name == QLatin1String("scanning")))
            return;
        qDebug() << QStringLiteral("SM_A: /sig_") + name;
    }
};

// Listed at the same port with the same bus address: not plugged in again since.
bool same_place(const ListedDevice &a, const ListedDevice &b)
{
    return a.port_path == b.port_path && a.devnum == b.devnum;
}

} // namespace

SM_A::SM_A(const QString &image_path, const QString &read_back_path, QObject *parent)
    : QThread(parent), image_path(image_path), read_back_path(read_back_path),
      m_engine({ image_path, work_path(uploaded_otp), work_path(uploaded_fw_info), read_back_path },
               m_stop),
      m_session({ desired_fw_info().product.type, desired_fw_info().revision, Front::window })
{
    qRegisterMetaType<SessionState>();
    qDebug() << "SM_A created";
}

SM_A::~SM_A()
{
    {
        HandoverLocker lock(&mutex);
        stop = true;
        m_wake.wakeAll();
    }
    requestInterruption();
    qDebug() << "SM_A: Waiting in dtor";
    wait();
    joined_thread(this);
}

void SM_A::set_request(int value)
{
    HandoverLocker lock(&mutex);
    request = value;
    m_request_identification = m_identification;
    // A user's click must not wait for the rest of the connected pause.
    m_wake.wakeAll();
}

void SM_A::set_request(int value, quint64 identification)
{
    HandoverLocker lock(&mutex);
    request = value;
    m_request_identification = identification;
    m_wake.wakeAll();
}

int SM_A::current_request() const
{
    HandoverLocker lock(&mutex);
    return request;
}

void SM_A::request_stop()
{
    {
        HandoverLocker lock(&mutex);
        stop = true;
        m_wake.wakeAll();
    }
    // Cancels a tool run in progress (the runner kills the child and its process group).
    requestInterruption();
}

void SM_A::bus_changed()
{
    HandoverLocker lock(&mutex);
    m_bus_changed = true;
    m_wake.wakeAll();
}

bool SM_A::stop_requested() const
{
    HandoverLocker lock(&mutex);
    return stop;
}

DeviceSnapshot SM_A::published_device() const
{
    HandoverLocker lock(&mutex);
    return { m_published, m_identification, m_published_serial, m_published_judgement };
}

void SM_A::set_session_terms(quint8 accepted_type, const QString &wanted_revision)
{
    m_session.set_terms({ accepted_type, wanted_revision, Front::window });
}

QString SM_A::unfinished_write() const
{
    HandoverLocker lock(&mutex);
    return m_unfinished_write;
}

QString SM_A::unchecked_write() const
{
    HandoverLocker lock(&mutex);
    return m_unchecked_write;
}

void SM_A::publish_device_info(const DeviceInfo &info)
{
    m_session.identified(PhaseOutcome(), info);
    const Judgement judgement = m_session.judgement();
    {
        HandoverLocker lock(&mutex);
        m_published = info;
        m_published_judgement = judgement;
    }
    tell_session();
}

void SM_A::clear_published()
{
    HandoverLocker lock(&mutex);
    m_published = DeviceInfo();
    m_published_judgement = Judgement();
}

void SM_A::tell_session()
{
    emit sig_Session(m_session.state());
}

void SM_A::add_debug_connections()
{
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";
    const auto trace = [this](void (SM_A::*signal)(), const char *name, bool polling) {
        connect(this, signal, this, SignalTrace { QLatin1String(name), polling },
                Qt::DirectConnection);
    };
    trace(&SM_A::sig_NoDevConn, "NoDevConn", true);
    trace(&SM_A::sig_scanning, "scanning", true);
    trace(&SM_A::sig_readingInfo, "readingInfo", false);
    trace(&SM_A::sig_DevConn, "DevConn", false);
    trace(&SM_A::sig_FwDownloading, "FwDownloading", false);
    trace(&SM_A::sig_FwDownloaded, "FwDownloaded", false);
    trace(&SM_A::sig_FwUploading, "FwUploading", false);
    trace(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers", false);
    trace(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches", false);
}

bool SM_A::pause(int interval_ms, bool until_request)
{
    HandoverLocker lock(&mutex);
    QDeadlineTimer deadline(interval_ms);
    // Only a request the worker will take ends the pause early; any other value stays pending
    // and ignored.
    const auto requested
        = [this] { return request == download_request || request == verify_request; };
    while (!stop && !deadline.hasExpired() && !(until_request && requested()) && !m_bus_changed)
        lock.wait(&m_wake, deadline);
    m_bus_changed = false;
    return stop;
}

void SM_A::begin_identification()
{
    // The identification fills an empty record, so nothing of a previous device lingers.
    device_info = DeviceInfo();
    int dropped;
    {
        // One step: a request made before it is dropped here, one made after it carries the
        // previous number and is found stale when taken.
        HandoverLocker lock(&mutex);
        ++m_identification;
        dropped = std::exchange(request, int(no_request));
        m_published = DeviceInfo();
        m_published_serial.clear();
        m_published_judgement = Judgement();
    }
    answer_dropped(dropped);
}

void SM_A::drop_request()
{
    int dropped;
    {
        HandoverLocker lock(&mutex);
        dropped = std::exchange(request, int(no_request));
    }
    answer_dropped(dropped);
}

void SM_A::answer_dropped(int dropped)
{
    // The machine waits for the result of every comparison it asked for, so a comparison
    // that can no longer be made for its device is answered: nothing was compared.
    if (dropped != verify_request)
        return;
    qDebug() << "Verify request dropped, the device changed";
    emit sig_FwUploadFailed(QStringLiteral("the device changed before the check"));
}

void SM_A::report_readiness(int hint, int count, const QString &errors)
{
    if (hint == m_hint && count == m_hint_count)
        return;
    m_hint = hint;
    m_hint_count = count;
    if (hint != no_hint && !errors.trimmed().isEmpty())
        qInfo().noquote() << "No usable device:" << escaped_lines(errors.trimmed());
    emit sig_Readiness(hint, count);
}

int SM_A::take_request()
{
    int dropped = no_request;
    int taken = no_request;
    {
        HandoverLocker lock(&mutex);
        if (m_request_identification != m_identification) {
            dropped = std::exchange(request, int(no_request));
            // A stale write is dropped: the machine already hears of the new device. A stale
            // comparison leaves the machine waiting in vain; it is answered, and the scan
            // starts over so that the current device is judged.
            if (dropped == verify_request)
                taken = stale_request;
        } else {
            taken = request;
            if (taken == download_request || taken == verify_request)
                request = no_request;
        }
    }
    answer_dropped(dropped);
    return admitted(taken);
}

int SM_A::admitted(int taken)
{
    const Step next = m_session.next();
    // A read-back changes nothing on the device: it is made whenever it is asked for.
    if (taken == verify_request && next == Step::offer_check) {
        m_session.answer(true);
        tell_session();
    }
    if (taken != download_request)
        return taken;
    if (next == Step::offer_write) {
        m_session.answer(true);
        tell_session();
        return taken;
    }
    // A key or a late click cannot write what the session does not offer.
    qInfo().noquote() << "Write request refused: the session is at" << name_of(next) << "for"
                      << name_of(m_session.judgement().situation);
    return no_request;
}

void SM_A::run()
{
    // Each state does its work and names the next one; every blocking step (pause or tool run)
    // is followed by a stop check, so that a stop request ends the thread promptly.
    State state = State::A0;
    while (state != State::stopped)
        state = enter(state);
}

SM_A::State SM_A::enter(State state)
{
    switch (state) {
    case State::A0:
        return idle_pass();
    case State::A1:
        return stop_check_and_reset();
    case State::A2:
        return scan();
    case State::A4:
        return device_known();
    case State::A5:
        return write();
    case State::A6:
        return read_back_and_compare();
    case State::A7:
        return device_error();
    case State::stopped:
        break;
    }
    return State::stopped;
}

// A0: start of an idle pass. A request made for a device that is gone is dropped.
SM_A::State SM_A::idle_pass()
{
    emit sig_A0_entered();
    last_serial.clear();
    drop_request();
    return State::A1;
}

// A1: stop check, reset, and the idle pause (skipped once per process).
SM_A::State SM_A::stop_check_and_reset()
{
    emit sig_A1_entered();
    if (stop_requested())
        return State::stopped;
    device_info = DeviceInfo();
    clear_published();
    emit sig_NoDevConn();
    bool was_first = true;
    if (!first_pass.compare_exchange_strong(was_first, false) && pause(idle_interval_ms))
        return State::stopped;
    return State::A2;
}

// A2: list the devices; identify a new one once.
SM_A::State SM_A::scan()
{
    emit sig_A2_entered();
    emit sig_scanning();
    const DeviceList devices = list_devices();
    if (stop_requested())
        return State::stopped;
    if (devices.not_exactly_one) {
        report_readiness(devices.hint, devices.count, devices.errors);
        return State::A0;
    }
    const QString serial = devices.serials.value(0);
    // The same serial number at another port, or plugged in again (a new bus address), is
    // another device.
    if (serial == last_serial && same_place(devices.device, m_device))
        return State::A4;

    // A comparison asked for the previous device is answered before the machine hears of the
    // new one.
    begin_identification();
    emit sig_readingInfo();
    emit sig_NoDevConn();
    last_serial = serial;
    m_device = devices.device;
    m_session.found(m_device);
    tell_session();
    // Read at the device's port: the serial number is what identification learns about.
    const PhaseOutcome identified
        = m_engine.identify(DeviceSelection { m_device.port_path, QString() }, device_info);
    if (stop_requested())
        return State::stopped;
    if (!identified.ok()) {
        m_session.identified(identified, device_info);
        tell_session();
        m_error_text = escaped_lines(identified.tool.output);
        if (identified.result == PhaseResult::tool_not_runnable)
            emit sig_WorkAreaUnusable(tool_error_text(identified.tool));
        report_readiness(hint_from_errors(identified.tool.errors), 1, identified.tool.errors);
        return State::A7;
    }
    report_readiness(no_hint, 0);
    {
        HandoverLocker lock(&mutex);
        m_published_serial = m_device.serial;
    }
    publish_device_info(device_info);
    qInfo().noquote() << "Session:" << name_of(m_session.judgement().situation) << "->"
                      << name_of(m_session.next());
    emit sig_DevConn();
    return State::A4;
}

// A4: the device is known; pause, then take up a request for it.
SM_A::State SM_A::device_known()
{
    emit sig_A4_entered();
    if (stop_requested() || pause(connected_interval_ms, true))
        return State::stopped;
    switch (take_request()) {
    case download_request:
        return State::A5;
    case verify_request:
        return State::A6;
    // A comparison asked for an earlier identification: start over, so the machine sees the
    // device anew and judges the current record.
    case stale_request:
        return State::A0;
    default:
        return State::A2;
    }
}

// A5: write; after a whole write wait for the restart, then start over so that the device is
// identified anew. A failed write leaves the device where it was: it stays watched.
SM_A::State SM_A::write()
{
    emit sig_A5_entered();
    emit sig_FwDownloading();
    ProgressMapping mapping;
    const PhaseOutcome written = m_engine.write(
        m_device, device_info.otp, [this, &mapping](const QString &bar, int percent) {
            emit sig_Progress(mapping.map(bar, percent).share);
        });
    m_session.written(written);
    tell_session();
    if (written.result == PhaseResult::interrupted)
        return State::stopped;
    {
        HandoverLocker lock(&mutex);
        m_unfinished_write = m_session.write_unfinished() ? written.reason : QString();
        m_unchecked_write = written.ok() ? m_device.serial : QString();
    }
    // The write's result is told as it happened, even when a stop is pending: the window
    // shows what became of the device's flash.
    if (!written.ok()) {
        qInfo().noquote() << "Write failed:" << written.reason;
        emit sig_FwDownloadFailed(written.reason);
        if (stop_requested())
            return State::stopped;
        return written.result == PhaseResult::write_failed ? State::A4 : State::A0;
    }
    emit sig_FwDownloaded();
    if (stop_requested())
        return State::stopped;
    return await_restart();
}

SM_A::State SM_A::await_restart()
{
    ListedDevice returned;
    const PhaseOutcome back = m_engine.await_restart(m_device, restart_times, &returned);
    m_session.restarted(back, returned);
    tell_session();
    if (back.result == PhaseResult::interrupted)
        return State::stopped;
    if (!back.ok()) {
        qInfo().noquote() << "After the write:" << back.reason;
        emit sig_RestartFailed(back.reason);
    }
    return State::A0;
}

// A6: read back and compare, then keep polling the same device.
SM_A::State SM_A::read_back_and_compare()
{
    emit sig_A6_entered();
    emit sig_FwUploading();
    ProgressMapping mapping;
    const PhaseOutcome compared
        = m_engine.read_back(selection(), [this, &mapping](const QString &bar, int percent) {
              emit sig_Progress(mapping.map(bar, percent).share);
          });
    if (stop_requested())
        return State::stopped;
    m_session.compared(compared);
    if (compared.result == PhaseResult::ok || compared.result == PhaseResult::differs) {
        HandoverLocker lock(&mutex);
        m_unchecked_write.clear();
    }
    tell_session();
    switch (compared.result) {
    case PhaseResult::ok:
        emit sig_FwUploadedMatches();
        return State::A2;
    case PhaseResult::differs:
        emit sig_FwUploadedDiffers();
        return State::A2;
    default:
        break;
    }
    // Nothing was compared: never told as a difference.
    qInfo().noquote() << "Check failed:" << compared.reason;
    emit sig_FwUploadFailed(compared.reason);
    // A device exchanged during the pause is neither read nor judged: the scan starts over to
    // judge the new one.
    return compared.result == PhaseResult::no_device ? State::A0 : State::A2;
}

// A7: watch the device whose identification failed until it goes away or is replaced.
SM_A::State SM_A::device_error()
{
    emit sig_DeviceError(m_error_text);
    emit sig_A7_entered();
    emit sig_scanning();
    for (;;) {
        if (pause(connected_interval_ms))
            return State::stopped;
        const DeviceList again = list_devices();
        if (stop_requested())
            return State::stopped;
        if (again.not_exactly_one || again.serials.value(0) != last_serial
            || !same_place(again.device, m_device))
            return State::A0;
    }
}
