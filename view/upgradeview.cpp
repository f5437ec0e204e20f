#include "view/upgradeview.h"

#include "device/dfutool.h"

#include <QDebug>

#include <utility>

namespace {

// The runner reports a tool run that outlives its first wait a moment after it; the window
// follows.
constexpr int silence_margin_ms = 2000;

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
    if (m_stopped)
        return;
    if (state != MachineState::B1) {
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
    if (!m_stopped)
        refresh(Shown::no_device);
}

void UpgradeView::identification_failed()
{
    m_facts.identify_failed = true;
    // A device that is watched quietly is not a silent tool.
    m_silence.stop();
    if (!m_stopped)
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
    if (!std::exchange(m_facts.tool_silent, false) || m_stopped)
        return;
    refresh(Shown::no_device);
}

void UpgradeView::set_tool_not_starting(bool not_starting)
{
    m_facts.tool_not_starting = not_starting;
    if (!m_stopped)
        refresh(Shown::no_device);
}

void UpgradeView::start_silence_watch()
{
    if (!m_stopped)
        m_silence.start();
}

void UpgradeView::tool_silent()
{
    if (m_stopped)
        return;
    qInfo() << "The device tool has not answered for" << m_silence.interval() << "ms";
    m_facts.tool_silent = true;
    switch (m_screen.shown) {
    case Shown::no_device:
        refresh(Shown::no_device);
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
