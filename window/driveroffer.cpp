/*
 * Turns a refused device into a status text with a button action, and runs the driver install on a
 * thread of its own. A refusal queries what holds the device and emits told(); install() starts
 * the thread, whose result returns to ended() as a queued call. There the thread is joined, the
 * holder queried again and the outcome emitted, with retry() where another try is worthwhile.
 * m_thread doubles as the busy flag: it is set from install() until ended() clears it.
 */
#include "window/driveroffer.h"

#include "threads/qthandover.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
std::optional<DriverOffer::Tools> &stand_ins()
{
    static std::optional<DriverOffer::Tools> tools;
    return tools;
}

} // namespace

DriverOffer::Tools DriverOffer::platform_tools()
{
    if (stand_ins())
        return *stand_ins();
    Tools tools;
    tools.query = &driver_query::bootloader_binding;
    tools.pnputil = driver_query::pnputil_program();
    tools.package = driver_step::package_beside(QCoreApplication::applicationDirPath());
    tools.run = [](const QString &program, const QStringList &arguments,
                   const std::function<bool()> &cancelled) {
        // The consent prompt waits for a person; pnputil itself takes seconds.
        return run_elevated(program, arguments, 10 * 60 * 1000, cancelled);
    };
    return tools;
}

// Reaches only offers constructed afterwards, since the constructor copies the tools into m_tools.
void DriverOffer::use_stand_ins(const Tools &tools)
{
    stand_ins() = tools;
}

DriverOffer::DriverOffer(QObject *parent) : QObject(parent), m_tools(platform_tools())
{
    // The window outlives the event loop: the wait ends with the loop.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &DriverOffer::stop_waiting);
}

DriverOffer::~DriverOffer()
{
    // The wait must come before the delete: destroying a QThread that still runs aborts the
    // program.
    stop_waiting();
    delete m_thread;
}

void DriverOffer::stop_waiting()
{
    // pnputil runs elevated and on by itself (this program may not end it, and a driver
    // install cut short helps nobody); only the wait for it ends, within a short wait's time.
    m_cancelled = true;
    // Nothing sets the flag back, so an install started after this would find its wait already
    // cancelled.
    if (m_thread)
        m_thread->wait();
}

// Installing needs both a catalog in the package and a path to pnputil; with either missing, a
// device that needs WinUSB gets the manual steps.
DriverAction DriverOffer::action_for(const DriverBinding &binding) const
{
    if (!driver_step::needs_winusb(binding))
        return DriverAction::none;
    if (m_tools.package.has_catalog && !m_tools.pnputil.isEmpty())
        return DriverAction::install;
    return DriverAction::show_steps;
}

void DriverOffer::device_refused()
{
    m_binding = m_tools.query();
    if (m_binding.holder == DriverHolder::not_asked || installing())
        return;
    const QString service
        = m_binding.service.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m_binding.service);
    qInfo().noquote() << "USB driver of the device:"
                      << driver_step::holder_name(m_binding) + service;
    // The outcome says what to do as long as the device has the driver it had then.
    if (m_outcome_kept && m_binding.holder == m_outcome_binding.holder) {
        // Repeats the stored text and button, so a device refused again by the same holder does
        // not wipe out the explanation of a failed install.
        emit told(m_outcome, m_outcome_action);
        return;
    }
    m_outcome_kept = false;
    const DriverAction action = action_for(m_binding);
    QString text = driver_step::situation(m_binding);
    if (action == DriverAction::install)
        text += QStringLiteral(" Click \"Install the USB driver\"; Windows asks for an "
                               "administrator's consent.");
    else if (action == DriverAction::show_steps)
        text += QStringLiteral(" Click \"USB driver steps\" to see how to install it.");
    emit told(text, action);
}

void DriverOffer::install()
{
    if (installing() || !m_tools.package.has_catalog)
        return;
    const QStringList arguments = driver_step::pnputil_arguments(m_tools.package.inf);
    qInfo().noquote() << "Installing the USB driver:" << m_tools.pnputil
                      << arguments.join(QLatin1Char(' '));
    m_outcome_kept = false;
    emit told(QStringLiteral("Installing the USB driver: Windows asks for an administrator's "
                             "consent."),
              DriverAction::none);
    // A copy for the thread, which then reads no member but the atomic m_cancelled while it waits.
    const Tools tools = m_tools;
    m_thread = QThread::create([this, tools, arguments] {
        const ElevatedRun run
            = tools.run(tools.pnputil, arguments, [this] { return m_cancelled.load(); });
        // Queued so that ended() runs on this object's thread; called directly, it would make the
        // new thread wait for itself.
        QMetaObject::invokeMethod(
            this, [this, run] { ended(run); }, Qt::QueuedConnection);
        handing_over(this);
    });
    m_thread->start();
}

void DriverOffer::ended(const ElevatedRun &run)
{
    if (!m_thread)
        return;
    m_thread->wait();
    joined_thread(m_thread);
    delete m_thread;
    m_thread = nullptr;
    if (run.started && run.exit_code >= 0)
        qInfo() << "pnputil ended with code" << run.exit_code;
    else
        qInfo().noquote() << "pnputil did not run to its end:" << run.error;
    // Queried after the run, as the install may have changed the holder. With exit code 1 and a
    // holder other than WinUSB the outcome is kept for later refusals; with code 0 it is told
    // once.
    m_outcome_binding = m_tools.query();
    m_outcome = driver_step::pnputil_outcome(run, m_outcome_binding);
    m_outcome_action = DriverAction::none;
    if (driver_step::worth_offering_again(run, m_outcome_binding))
        m_outcome_action = DriverAction::install;
    else if (run.exit_code != driver_step::restart_needed
             && action_for(m_outcome_binding) != DriverAction::none)
        m_outcome_action = DriverAction::show_steps;
    // Once installed, a device still refused is told afresh, with the driver it has then.
    m_outcome_kept
        = !(run.started && run.exit_code == 0) && m_outcome_binding.holder != DriverHolder::winusb;
    emit told(m_outcome, m_outcome_action);
    if (driver_step::worth_retrying(run)) {
        qInfo() << "Trying the device again";
        emit retry();
    }
}
