#include "view/upgradeview.h"

#include "device/devicediscovery.h"
#include "device/dfutool.h"
#include "info/productcatalogue.h"
#include "view/sessionshown.h"

#include <QDebug>

#include <utility>

namespace {

// The runner reports a tool run that outlives its first wait a moment after it; the window
// follows.
constexpr int silence_margin_ms = 2000;
// A tool quiet for this long is waited for in words, not with the cable hint.
constexpr int waiting_after_ms = 2000;

bool same_screen(const Screen &a, const Screen &b)
{
    return a.shown == b.shown && a.status == b.status && a.bar == b.bar && a.caption == b.caption
        && a.look == b.look && a.invites_click == b.invites_click && a.button == b.button;
}

QString state_name(MachineState state)
{
    return QStringLiteral("B%1").arg(int(state) + 1);
}

} // namespace

UpgradeView::UpgradeView(TextLookup texts, quint8 accepted_type, const QString &wanted_revision,
                         QObject *parent)
    : QObject(parent), m_texts(std::move(texts))
{
    m_facts.accepted_type = accepted_type;
    m_facts.wanted_revision = wanted_revision;
    m_screen = screen_for(Shown::no_device, m_facts, m_texts);
    m_silence.setSingleShot(true);
    m_silence.setInterval(current_tool().timeout_ms() + silence_margin_ms);
    connect(&m_silence, &QTimer::timeout, this, &UpgradeView::tool_silent);
    m_waiting.setSingleShot(true);
    m_waiting.setInterval(waiting_after_ms);
    connect(&m_waiting, &QTimer::timeout, this, &UpgradeView::tool_waiting);
}

void UpgradeView::show(Shown shown)
{
    m_screen = screen_for(shown, m_facts, m_texts);
    emit changed(m_screen);
}

void UpgradeView::refresh(Shown only_when)
{
    if (m_screen.shown == only_when)
        show(only_when);
}

void UpgradeView::take_facts(const SessionState &state)
{
    m_facts.reason = state.reason;
    // A unit found but not yet identified (the written one, back from its restart) has no
    // facts of its own yet.
    if (state.phase == Phase::find)
        return;
    // Named as the window names it, the catalogue's code beside, for whoever reads the log.
    const QString seen
        = QStringLiteral("%1 (code %2, type %3), firmware %4, serial %5")
              .arg(short_name_of(state.product_type), type_code_of(state.product_type))
              .arg(state.product_type)
              .arg(state.revision.isEmpty() ? QStringLiteral("unknown") : state.revision,
                   state.device.serial);
    if (seen != m_device_logged) {
        qInfo().noquote() << "Device:" << seen;
        m_device_logged = seen;
    }
    m_facts.product_type = state.product_type;
    m_facts.revision = state.revision;
    m_facts.serial = state.device.serial;
    // The unit's firmware block names a revision its flash may not hold.
    const Situation situation = state.judgement.situation;
    m_facts.incomplete = situation == Situation::write_failed
        || situation == Situation::current_but_differs
        || situation == Situation::written_but_differs;
    m_facts.identify_failed = false;
    m_facts.work_area_problem.clear();
    m_facts.tool_not_starting = false;
    m_facts.click_no_device = false;
}

void UpgradeView::session(const SessionState &state)
{
    m_session = state;
    if (m_locked)
        return;
    if (m_stopped) {
        if (m_awaiting_write && state.phase == Phase::write)
            write_ended_after_stop(state);
        return;
    }
    const std::optional<Shown> shown = shown_for(state);
    if (!shown)
        return;
    // A new unit identified, or a step of this one: what the window kept of the last is over.
    m_kept = false;
    take_facts(state);
    // The same screen again (the written unit found back, still restarting) is not told twice.
    const Screen next = screen_for(*shown, m_facts, m_texts);
    if (same_screen(next, m_screen))
        return;
    m_screen = next;
    emit changed(m_screen);
}

void UpgradeView::write_ended_after_stop(const SessionState &state)
{
    m_awaiting_write = false;
    m_facts.reason = state.reason;
    // Stopped during the write: the device has the new firmware, nobody checks it.
    if (state.written_whole)
        show(Shown::written_not_checked);
    else if (state.write_unfinished || (state.has_outcome && state.outcome != Outcome::interrupted))
        show(Shown::write_failed_stopped);
    else
        show(Shown::stopped);
}

void UpgradeView::entered(MachineState state)
{
    if (state != MachineState::B1 || m_stopped || m_locked)
        return;
    unplugged();
}

void UpgradeView::unplugged()
{
    switch (m_screen.shown) {
    // The written device restarts, or has not come back yet.
    case Shown::restarting:
    case Shown::not_back:
    case Shown::ready_next:
        return;
    default:
        break;
    }
    // A failure's advice still holds without its device (write again, give support the serial
    // number): it stays as it is until a new unit is judged, its button still taking the click
    // that says what to do.
    if (kept_after_unplug(m_screen.shown)) {
        m_kept = true;
        show(m_screen.shown);
        return;
    }
    // Unplugging is what an outcome asks for: it stays in view for whoever looks back.
    if (stays_after_unplug(m_screen.shown)) {
        m_facts.last_outcome = m_screen.shown;
        show(Shown::ready_next);
        return;
    }
    show(Shown::no_device);
}

void UpgradeView::clicked(MachineState state)
{
    if (m_stopped)
        return;
    switch (state) {
    case MachineState::B2:
    case MachineState::B5:
    case MachineState::B7:
    case MachineState::B10:
        // The machine takes the click.
        return;
    case MachineState::B1:
        qInfo() << "Install clicked, but no device is connected: nothing started";
        // A failure in view stays: the click adds that there is no device to act on.
        if (m_kept) {
            m_facts.click_no_device = true;
            show(m_screen.shown);
            return;
        }
        show(Shown::click_no_device);
        return;
    default:
        qInfo().noquote() << "Install clicked in" << state_name(state) << "(" << name_of(shown())
                          << "): nothing to start";
        return;
    }
}

void UpgradeView::readiness(int hint, int count)
{
    m_facts.hint = hint;
    m_facts.count = count;
    switch (hint) {
    case access_denied:
        qInfo() << "No device used: a device is connected, but this user may not open it";
        break;
    case device_busy:
        qInfo() << "No device used: another program holds the device";
        break;
    case several_devices:
        qInfo().noquote() << "No device used:" << count
                          << "devices are connected in their bootloader; one at a time is served";
        break;
    case tool_cannot_start:
        qInfo() << "No device used: the device tool does not start";
        break;
    case unreadable_device:
        qInfo().noquote() << "No device used:" << unreadable_device_text();
        break;
    default:
        break;
    }
    if (m_stopped || m_locked)
        return;
    // A new situation replaces the last device's outcome.
    if (hint != no_hint && (m_screen.shown == Shown::ready_next || m_kept)) {
        m_kept = false;
        show(Shown::no_device);
        return;
    }
    refresh(Shown::no_device);
}

void UpgradeView::identification_failed()
{
    m_facts.identify_failed = true;
    // A device that is watched quietly is not a silent tool.
    m_silence.stop();
    m_waiting.stop();
    if (m_stopped || m_locked)
        return;
    if (m_screen.shown == Shown::ready_next || m_kept) {
        m_kept = false;
        show(Shown::no_device);
    } else {
        refresh(Shown::no_device);
    }
}

void UpgradeView::work_area_unusable(const QString &reason)
{
    m_facts.work_area_problem = reason;
}

void UpgradeView::new_pass()
{
    m_facts.work_area_problem.clear();
    if (!std::exchange(m_facts.identify_failed, false) || m_stopped)
        return;
    refresh(Shown::no_device);
}

void UpgradeView::alive()
{
    start_silence_watch();
    const bool was_waiting = std::exchange(m_facts.tool_waiting, false);
    const bool was_silent = std::exchange(m_facts.tool_silent, false);
    if (was_waiting)
        qInfo() << "The device tool answers again";
    if (!(was_silent || was_waiting) || m_stopped)
        return;
    refresh(Shown::no_device);
}

void UpgradeView::set_tool_not_starting(bool not_starting)
{
    m_facts.tool_not_starting = not_starting;
    if (!m_stopped)
        refresh(Shown::no_device);
}

void UpgradeView::set_access_rule(const QString &path, bool installed)
{
    m_facts.access_rule = path;
    m_facts.access_rule_installed = installed;
}

void UpgradeView::set_driver_step(const QString &text, DriverAction action)
{
    m_facts.driver_step = text;
    m_facts.driver_action = action;
    if (!m_stopped && !m_locked)
        refresh(Shown::no_device);
}

bool UpgradeView::device_refused() const
{
    return m_facts.hint == access_denied;
}

void UpgradeView::locked_out(const QString &holder)
{
    m_locked = true;
    m_silence.stop();
    m_waiting.stop();
    m_facts.lock_holder = holder;
    show(Shown::locked_out);
}

void UpgradeView::tool_cannot_run(const ToolFault &fault)
{
    m_locked = true;
    m_silence.stop();
    m_waiting.stop();
    m_facts.tool_fault = fault;
    show(Shown::tool_cannot_run);
}

void UpgradeView::start_silence_watch()
{
    if (m_stopped || m_locked)
        return;
    m_silence.start();
    m_waiting.start();
}

void UpgradeView::tool_waiting()
{
    if (m_stopped || m_locked)
        return;
    qInfo() << "Waiting for the device tool: no answer for" << m_waiting.interval() << "ms";
    m_facts.tool_waiting = true;
    refresh(Shown::no_device);
}

void UpgradeView::tool_silent()
{
    if (m_stopped)
        return;
    qInfo() << "The device tool has not answered for" << m_silence.interval() << "ms";
    m_facts.tool_silent = true;
    switch (m_screen.shown) {
    case Shown::no_device:
    case Shown::ready_next:
        show(Shown::no_device);
        return;
    // The restart wait lists quietly for longer than one run may take, and ends by itself.
    case Shown::writing:
    case Shown::verifying:
        show(Shown::no_answer);
        return;
    default:
        return;
    }
}

void UpgradeView::stop(bool write_in_progress)
{
    m_stopped = true;
    m_silence.stop();
    m_waiting.stop();
    if (write_in_progress) {
        // The write is never cut: the bar follows the tool until it ends, then shows how.
        m_awaiting_write = true;
        show(Shown::stopping_after_write);
        return;
    }
    // A failure in view stays, now told as one the program no longer acts on.
    if (m_screen.shown == Shown::write_failed) {
        show(Shown::write_failed_stopped);
        return;
    }
    if (m_screen.bar == BarKind::outcome && m_screen.look != Look::success)
        return;
    const bool written_unchecked = m_screen.shown == Shown::restarting
        || (m_screen.shown == Shown::verifying && m_session.written_whole);
    show(written_unchecked ? Shown::written_not_checked : Shown::stopped);
}

void UpgradeView::worker_ended()
{
    if (!m_stopped || m_awaiting_write)
        return;
    // An outcome shown at the stop, or since, stays.
    if (m_screen.bar == BarKind::outcome)
        return;
    show(Shown::stopped);
}
