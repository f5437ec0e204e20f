#include "view/upgradeview.h"

#include "device/devicediscovery.h"
#include "device/dfutool.h"
#include "info/productcatalogue.h"

#include <QDebug>

#include <utility>

namespace {

// The runner reports a tool run that outlives its first wait a moment after it; the window
// follows.
constexpr int silence_margin_ms = 2000;
// A tool quiet for this long is waited for in words, not with the cable hint.
constexpr int waiting_after_ms = 2000;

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

void UpgradeView::entered(MachineState state, const DeviceSeen &device)
{
    const MachineState previous = std::exchange(m_state, state);
    if (m_stopped || m_locked)
        return;
    if (state != MachineState::B1) {
        // Named as the window names it, the catalogue's code beside, for whoever reads the log.
        const QString seen
            = QStringLiteral("%1 (code %2, type %3), firmware %4, serial %5")
                  .arg(short_name_of(device.product_type), type_code_of(device.product_type))
                  .arg(device.product_type)
                  .arg(device.revision.isEmpty() ? QStringLiteral("unknown") : device.revision,
                       device.serial);
        if (seen != m_device_logged) {
            qInfo().noquote() << "Device:" << seen;
            m_device_logged = seen;
        }
        m_facts.product_type = device.product_type;
        m_facts.revision = device.revision;
        m_facts.serial = device.serial;
        m_facts.identify_failed = false;
        m_facts.tool_not_starting = false;
    }
    switch (state) {
    case MachineState::B1:
        // The written device restarts, or has not come back yet; a write that failed because
        // the device went away stays told until the user acts.
        if (m_screen.shown == Shown::restarting || m_screen.shown == Shown::not_back)
            return;
        if (m_screen.shown == Shown::write_failed) {
            // Shown again, so that its button still takes the click that says what to do.
            show(Shown::write_failed);
            return;
        }
        // Unplugging is what an outcome asks for: it stays in view for whoever looks back.
        if (stays_after_unplug(m_screen.shown)) {
            m_facts.last_outcome = m_screen.shown;
            show(Shown::ready_next);
            return;
        }
        if (m_screen.shown == Shown::ready_next)
            return;
        show(Shown::no_device);
        return;
    case MachineState::B2:
        show(Shown::offered);
        return;
    case MachineState::B3:
        m_facts.reason.clear();
        show(Shown::writing);
        return;
    case MachineState::B4:
        m_facts.reason.clear();
        m_after_write = device.written;
        show(Shown::verifying);
        return;
    case MachineState::B5:
        show(previous == MachineState::B3 ? Shown::write_failed : Shown::write_unfinished);
        return;
    case MachineState::B6:
        show(m_after_write ? Shown::done : Shown::already_current);
        return;
    case MachineState::B7:
        show(m_after_write ? Shown::differs : Shown::differs_unwritten);
        return;
    case MachineState::B8:
        show(Shown::other_product);
        return;
    case MachineState::B9:
        show(Shown::no_identity);
        return;
    case MachineState::B10:
        show(Shown::check_failed);
        return;
    }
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
        show(Shown::click_no_device);
        return;
    default:
        qInfo().noquote() << "Install clicked in" << state_name(state) << "(" << name_of(shown())
                          << "): nothing to start";
        return;
    }
}

void UpgradeView::written()
{
    if (std::exchange(m_awaiting_write, false)) {
        // Stopped during the write: the device has the new firmware, nobody checks it.
        show(Shown::written_not_checked);
        return;
    }
    if (!m_stopped && m_screen.shown == Shown::writing)
        show(Shown::restarting);
}

void UpgradeView::write_failed(const QString &reason)
{
    m_facts.reason = reason;
    if (std::exchange(m_awaiting_write, false)) {
        show(Shown::write_failed_stopped);
        return;
    }
    refresh(Shown::write_failed);
}

void UpgradeView::restart_failed(const QString &reason)
{
    m_facts.reason = reason;
    if (!m_stopped && m_screen.shown == Shown::restarting)
        show(Shown::not_back);
}

void UpgradeView::check_failed(const QString &reason)
{
    m_facts.reason = reason;
    refresh(Shown::check_failed);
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
    case unreadable_device:
        qInfo().noquote() << "No device used:" << unreadable_device_text();
        break;
    default:
        break;
    }
    if (m_stopped || m_locked)
        return;
    // A new situation replaces the last device's outcome.
    if (hint != no_hint && m_screen.shown == Shown::ready_next) {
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
    if (m_screen.shown == Shown::ready_next)
        show(Shown::no_device);
    else
        refresh(Shown::no_device);
}

void UpgradeView::new_pass()
{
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

void UpgradeView::locked_out(const QString &holder)
{
    m_locked = true;
    m_silence.stop();
    m_waiting.stop();
    m_facts.lock_holder = holder;
    show(Shown::locked_out);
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
    const bool written_unchecked = m_screen.shown == Shown::restarting
        || (m_screen.shown == Shown::verifying && m_after_write);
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
