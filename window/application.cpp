#include "window/application.h"

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/dfutool.h"
#include "device/machinelock.h"
#include "device/simulator.h"
#include "device/toolrunner.h"
#include "device/usbbuswatch.h"
#include "device/workarea.h"
#include "device/writemarker.h"
#include "engine/outcome.h"
#include "gui/backgroundpicture.h"
#include "gui/fonts.h"
#include "gui/fontwarmup.h"
#include "gui/guisettings.h"
#include "gui/mainwindow.h"
#include "info/fwinfo.h"
#include "log/heldlines.h"
#include "log/logfile.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"
#include "startup/options.h"
#include "startup/terminationsignals.h"
#include "startup/testhooks.h"
#include "window/wiring.h"
#include "window/writeguard.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>

GuiSettings *gui_settings = nullptr;
QPointer<MainWindow> main_window;
SM_A *worker = nullptr;
SM_B *machine = nullptr;
int start_up_failure_status = 1;

namespace {

// Tells the worker of devices that come and go; from the worker's start to teardown.
UsbBusWatch *bus_watch = nullptr;
// A program closed a moment ago still holds the lock while it ends; a new start waits this
// long for it.
constexpr int lock_patience_ms = 4000;
// How long teardown gives the stopped worker before it deletes it (which then waits on).
constexpr int worker_end_ms = 2000;

// One program at the devices per machine; held from start-up to teardown.
std::unique_ptr<MachineLock> machine_lock;
// Who held it when this window started; empty when this window holds it.
QString lock_holder;
// Simulator mode asked for on a machine that cannot run the simulator's script.
bool simulator_unavailable = false;
// Why the device tool cannot run, found at start-up.
ToolFault tool_fault;

// Another window of this user already serves the devices: it comes to the front instead.
bool taken_by_own_window(const MachineLock::Holder &holder)
{
    if (holder.role != QLatin1String("velkora-upgrade") || !holder.same_user)
        return false;
    const bool asked = MachineLock::ask_holder_to_show();
    qInfo().noquote() << "velkora-upgrade already runs:" << holder.text
                      << (asked ? "; its window is brought to the front" : "");
    std::fprintf(stderr, "velkora-upgrade already runs: %s%s\n", qPrintable(holder.text),
                 asked ? "; its window is brought to the front" : "");
    return true;
}

// False when another process holds the lock; holder then says who. A holder that is ending is
// waited for up to patience_ms, which is said in the log.
bool take_machine_lock(MachineLock::Holder *holder, int patience_ms)
{
    machine_lock = std::make_unique<MachineLock>();
    if (machine_lock->acquire_waiting(holder, patience_ms)) {
        machine_lock->on_show_request([] {
            if (!main_window)
                return;
            qInfo() << "velkora-upgrade started again: this window comes to the front";
            main_window->showNormal();
            main_window->raise();
            main_window->activateWindow();
        });
        return true;
    }
    machine_lock.reset();
    return false;
}

// Ends the event loop like closing the window, so teardown runs; never in the middle of a write.
void end_on_termination_signal()
{
    WriteGuard *guard = main_window ? main_window->findChild<WriteGuard *>() : nullptr;
    if (guard)
        guard->end_program();
    else
        qApp->quit();
}

// A unit written whole but never read back is not known good: the one who ends the program
// learns so where it is seen last. Ended by a signal, the run's status says it was cut short.
int unchecked_status(int exec_result)
{
    const QString serial = worker ? worker->unchecked_write() : QString();
    if (serial.isEmpty())
        return exec_result;
    const QString text = QStringLiteral("the unit with serial \"%1\" was written but not checked: "
                                        "its firmware is not known good; connect it and start the "
                                        "program again to check it")
                             .arg(serial);
    qWarning().noquote() << "Ending with a unit written but not checked:" << text;
    std::fprintf(stderr, "velkora-upgrade: %s\n", qPrintable(text));
    if (exec_result == 0 && tool_runs_cancelled())
        return exit_code_of(Outcome::interrupted);
    return exec_result;
}

// A run that ends while the device holds an incomplete firmware says so where it is seen last,
// and its status is not a success.
int ending_status(int exec_result)
{
    const QString unfinished = worker ? worker->unfinished_write() : QString();
    if (unfinished.isEmpty())
        return unchecked_status(exec_result);
    qCritical().noquote() << "Ending with the device's firmware incomplete: the write failed:"
                          << unfinished;
    std::fprintf(stderr,
                 "velkora-upgrade: the firmware write failed (%s); the device's firmware is "
                 "incomplete: start the program again and write it\n",
                 qPrintable(unfinished));
    return exec_result != 0 ? exec_result : exit_code_of(Outcome::write_failed);
}

// A run killed during a write left the unit unchecked; its work area, removed now, says which.
void tell_interrupted_writes()
{
    for (const InterruptedWrite &write : work_dir.interruptedWrites()) {
        qWarning().noquote() << "Found an interrupted write:" << write.text();
        std::fprintf(stderr, "velkora-upgrade: %s\n", qPrintable(write.text()));
    }
}

// The device side of the run: its tool chosen, the payload extracted and the tool's execution
// test run.
struct DeviceSide {
    PreparedTool prepared;
    bool simulator_unavailable = false;
};

DeviceSide prepare_device_side(DfuTool &tool, bool use_simulator)
{
    DeviceSide side;
    tool = select_tool(use_simulator);
    if (use_simulator) {
        const QString reason = simulator::unavailable_reason();
        side.simulator_unavailable = !reason.isEmpty();
        if (side.simulator_unavailable)
            qInfo().noquote() << "Simulator mode cannot run:" << reason;
    }
    side.prepared = prepare_payload();
    return side;
}

// Gets the device side ready on a thread of its own, its lines held until they are let out,
// after the lines that come before them. The tool is not used elsewhere until get() returns.
struct DeviceSideAhead {
    DeviceSideAhead(DfuTool &tool, bool use_simulator)
        : side(std::async(std::launch::async, prepare_device_side, std::ref(tool), use_simulator))
    {
    }

    DeviceSide get()
    {
        DeviceSide ready = side.get();
        lines.release();
        return ready;
    }

    HeldLines lines;
    std::future<DeviceSide> side;
};

// Nothing is extracted before the lock is taken, since a second window of this user ends at
// once. Free at once, as nearly always, it lets the device side get ready while the fonts load;
// otherwise nothing is started and the lock is tried again, with patience, where it is told of.
std::unique_ptr<DeviceSideAhead> start_device_side_ahead(DfuTool &tool, bool use_simulator)
{
    install_lock_test_hook();
    install_bus_test_hook();
    MachineLock::set_role(QStringLiteral("velkora-upgrade"));
    MachineLock::Holder holder;
    if (!take_machine_lock(&holder, 0))
        return nullptr;
    return std::make_unique<DeviceSideAhead>(tool, use_simulator);
}

// The window's settings, read while the fonts load; a fault in them is told where they are used.
struct SettingsRead {
    std::unique_ptr<GuiSettings> settings;
    QString error;
};

SettingsRead read_gui_settings()
{
    SettingsRead read;
    try {
        read.settings
            = std::make_unique<GuiSettings>(QStringLiteral(":resources/settings_GUI.json"));
    } catch (const QString &error) {
        read.error = error;
    }
    return read;
}

} // namespace

bool set_up_application(DfuTool &tool, FontWarmUp *fonts)
{
    // Watched from the start, since the payload extracted below must not outlive a signal either.
    watch_termination_signals(qApp, end_on_termination_signal);
    const Switches switches = parse_options(qApp);
    // Every run keeps a log for support, whatever the options. Without one, the messages still
    // pass the handler, which lets out the device side's lines in their place.
    LogFile::open(LogFile::defaultDirectory());
    reset_message_handler(false);
    std::unique_ptr<DeviceSideAhead> ahead = start_device_side_ahead(tool, switches.use_simulator);
    SettingsRead settings = read_gui_settings();
    // Read by then, or the first font would read the font configuration a second time.
    if (fonts)
        fonts->wait();
    // The picture decodes while the fonts load and the log window is made; the window's style
    // sheet then finds it ready. Started earlier, it would slow the font configuration's thread
    // where there are only two cores.
    std::future<QImage> background = decodeBackgroundPicture();
    setDefaultFont();
    log_window = new LogWindow();
    install_message_handler(use_log_window);
    qInfo().noquote() << "velkora-upgrade" << QStringLiteral(VELKORA_VERSION) << "(Qt" << qVersion()
                      << ")";
    if (!LogFile::path().isEmpty())
        qInfo().noquote() << "Log file:" << LogFile::path();
    // Taken by now, or held by a program that is ending (waited for) or by one that serves.
    MachineLock::Holder holder;
    if (!ahead && !take_machine_lock(&holder, lock_patience_ms)) {
        if (taken_by_own_window(holder)) {
            start_up_failure_status = 0;
            return false;
        }
        lock_holder = holder.text.isEmpty() ? QStringLiteral("another program") : holder.text;
        qInfo().noquote() << "The devices are served by" << lock_holder
                          << "; this window serves none";
    }
    // The execution test's answer: dfu-util -V runs once per start.
    const DeviceSide side
        = ahead ? ahead->get() : prepare_device_side(tool, switches.use_simulator);
    ahead.reset();
    simulator_unavailable = side.simulator_unavailable;
    const PreparedTool &prepared = side.prepared;
    tool_fault = prepared.fault;
    tell_interrupted_writes();
    qInfo().noquote() << "Device tool:"
                      << (tool_fault.found() ? QStringLiteral("cannot run (%1): %2; %3")
                                                   .arg(tool_fault.name(), tool_fault.reason(),
                                                        tool_fault.advice())
                                             : prepared.version_line);

    const FwInfo desired = desired_fw_info();
    qInfo().noquote() << "Desired (embedded)" << desired.text();

    if (!settings.settings) {
        std::fprintf(stderr, "%s\n", qPrintable(settings.error));
        return false;
    }
    gui_settings = settings.settings.release();
    gui_settings->productType = desired.product.type;
    gui_settings->firmwareRevision = desired.revision;

    cacheBackgroundPicture(background.get());
    main_window = createMainWindow(gui_settings, nullptr, switches.use_simulator);
    main_window->setWindowTitle(QStringLiteral("Velkora Firmware Upgrade Tool"));

    worker = new SM_A(work_path(firmware_bin), work_path(uploaded_fw));
    worker->connected_interval_ms = 1000;
    worker->idle_interval_ms = 500;
    worker->add_debug_connections();

    machine = new SM_B(worker, desired.product.type, desired.revision);
    machine->add_debug_connections();

    wire_application(qApp, main_window, worker, machine, gui_settings);
    // Told before the window shows anything else: no device can be served.
    if (tool_fault.kind == ToolFault::Kind::no_answer)
        show_tool_not_starting(main_window);
    else if (tool_fault.found())
        show_tool_fault(main_window, tool_fault);
    if (!lock_holder.isEmpty())
        show_locked_out(main_window, lock_holder);
    new WriteGuard(qApp, main_window, worker);
    QObject::connect(machine, &QStateMachine::started, machine, &start_worker,
                     Qt::DirectConnection);
    machine->start();
    main_window->show();
    return true;
}

namespace {

// The worker lists the moment a device comes or goes instead of at its next poll.
void watch_usb_bus()
{
    bus_watch = new UsbBusWatch;
    QObject::connect(
        bus_watch, &UsbBusWatch::changed, worker, [] { worker->bus_changed(); },
        Qt::DirectConnection);
    if (bus_watch->watching())
        qDebug() << "Watching the USB bus for devices that come and go";
    else
        qDebug() << "The USB bus cannot be watched: polling only";
}

} // namespace

void start_worker()
{
    // Without a work area, or a tool that can start, every device command would fail; the
    // window says why instead. A tool that is only slow to answer may still serve.
    if (!work_dir.isValid()) {
        qInfo() << "No work area: the device side is not started";
        return;
    }
    if (tool_fault.found() && tool_fault.kind != ToolFault::Kind::no_answer) {
        qInfo() << "The device tool cannot run: the device side is not started";
        return;
    }
    // Every command would fail to start; the window names what is missing instead.
    if (simulator_unavailable) {
        qInfo() << "No shell for the simulator: the device side is not started";
        main_window->setStatusText(
            gui_settings->labelText(QStringLiteral("status_simulatorNeedsBash")));
        return;
    }
    // Another program serves the devices; the window says so and leaves them alone.
    if (!lock_holder.isEmpty()) {
        qInfo() << "The machine lock is held elsewhere: the device side is not started";
        return;
    }
    watch_usb_bus();
    qInfo() << "Starting sm_A";
    worker->start(QThread::InheritPriority);
}

int tear_down_application(int exec_result)
{
    qInfo() << "app.exec() returns: " << exec_result;
    // Nothing visible stays frozen through the pause: the event loop no longer runs. Ending on a
    // termination signal leaves both windows open until here.
    if (main_window)
        main_window->hide();
    if (log_window)
        log_window->dialog->hide();
    // A program started again now waits for this one instead of being refused.
    if (machine_lock)
        machine_lock->mark_ending();
    if (machine)
        machine->stop();
    if (worker)
        worker->request_stop();
    qInfo() << "Waiting 2 s before deleting objects";
    // The stop cancels the tool run in progress and wakes any pause: the worker ends at once,
    // so the program does not linger after its window has gone.
    if (worker)
        worker->wait(QDeadlineTimer(worker_end_ms));
    exec_result = ending_status(exec_result);
    delete bus_watch;
    bus_watch = nullptr;
    delete worker;
    worker = nullptr;
    delete machine;
    machine = nullptr;
    machine_lock.reset();
    // The worker's last lines reach the log dialog too.
    if (log_window)
        log_window->deliverPending();
    return exec_result;
}
