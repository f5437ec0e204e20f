/*
 * Takes one velkora-flash run from its arguments to its exit status. Help, version and usage
 * errors return before anything is set up; otherwise the stop flag and signal watch come first,
 * then the tool, the work area, the record file and the machine lock. The event loop then runs
 * until a Station or a one-shot thread has finished. Termination signals and a departed reader
 * share one stop closure, which sets the StopFlag that both kinds of run are given.
 */
#include "app/flashprogram.h"

#include "app/options.h"
#include "app/terminationsignals.h"
#include "device/dfutool.h"
#include "device/qthandover.h"
#include "device/workarea.h"
#include "engine/stopflag.h"
#include "headless/flashoptions.h"
#include "headless/machinelock.h"
#include "headless/oneshot.h"
#include "headless/recordfile.h"
#include "headless/station.h"
#include "headless/stepreporter.h"
#include "headless/unitflow.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdio>

namespace {

// Without -v only what must never be missed reaches the error stream; standard output is the
// operator's (or the script's).
void quiet_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type == QtFatalMsg)
        std::abort();
}

void print_error(const QString &text)
{
    std::fprintf(stderr, "velkora-flash: %s\n", qPrintable(text));
}

// Hashes the file as a stream and returns lower-case hex; a file that cannot be opened or read
// gives a null string.
QString file_sha256(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

int run_flash_program(QCoreApplication &app)
{
    const FlashOptions options = parse_flash_options(app.arguments());
    switch (options.action) {
    case FlashOptions::Action::usage_error:
        print_error(options.error + QStringLiteral("\nTry 'velkora-flash --help'."));
        return exit_usage;
    case FlashOptions::Action::help:
        std::fputs(qPrintable(options.help_text), stdout);
        return 0;
    case FlashOptions::Action::version:
        std::printf("velkora-flash %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    case FlashOptions::Action::run:
        break;
    }
    if (!options.verbose)
        qInstallMessageHandler(quiet_message_handler);

    StopFlag stop;
    Station *station = nullptr;
    // Captures by reference: registered while station is still null, the closure sees the pointer
    // set later. Copies of it refer to the same locals of this frame.
    const auto stop_run = [&stop, &station] {
        stop.request();
        if (station)
            station->stop();
    };
    // Watched before the payload is extracted, so that a signal cannot leave it behind.
    watch_termination_signals(&app, stop_run);

    StepReporter reporter(options.json          ? StepReporter::Style::json
                              : options.station ? StepReporter::Style::outcomes
                                                : StepReporter::Style::steps);
    // Nobody reads on: the run stops as after Ctrl+C, and its status says why.
    reporter.on_reader_left([&app, stop_run] {
        // Queued, so that stop_run runs from the event loop in app's thread, where station is set
        // and cleared, whichever thread calls this.
        QMetaObject::invokeMethod(&app, stop_run, Qt::QueuedConnection);
        handing_over(&app);
    });
    // A departed reader outranks the run's own result: even a code of 0 becomes exit_reader_left.
    const auto status
        = [&reporter](int code) { return reporter.reader_left() ? exit_reader_left : code; };
    // The window's start-up of the device side, with its log lines.
    const DfuTool tool = select_tool(options.simulator);
    const ToolScope installed(tool);
    prepare_payload();
    if (!work_dir.isValid())
        return exit_code_of(
            reporter.ended(Outcome::tool_not_runnable,
                           QStringLiteral("no work area in %1: %2")
                               .arg(WorkDir::parentPath(), work_dir.errorString())));

    FlowSettings settings;
    settings.image_path = work_path(firmware_bin);
    settings.embedded = desired_fw_info();
    settings.image_sha256 = file_sha256(settings.image_path);
    settings.station_name = options.station_name;
    settings.force = options.force;
    settings.station = options.station;
    qInfo().noquote() << "Desired (embedded)" << settings.embedded.text();

    RecordFile records;
    QString error;
    // Opened before the lock and any device work, so an unusable path ends the run early; without
    // a path, records stays closed.
    if (!options.record_path.isEmpty() && !records.open(options.record_path, options.csv, &error)) {
        print_error(error);
        return exit_usage;
    }

    // Two programs serving the same units would give them contradictory outcomes.
    MachineLock lock;
    QString holder;
    if (!lock.acquire(MachineLock::default_path(), &holder)) {
        print_error(
            QStringLiteral("another velkora-flash serves devices on this machine: %1").arg(holder));
        return exit_locked;
    }

    if (options.station) {
        Station running(settings, options.slot_count, reporter, stop, records);
        // Queued, because a quit() called before exec() has no effect; a finish during start() is
        // thus kept for the loop.
        QObject::connect(&running, &Station::finished, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        if (!running.start())
            return exit_code_of(Outcome::tool_not_runnable);
        station = &running;
        // A stop that came before the station existed.
        if (stop.requested())
            running.stop();
        app.exec();
        // Cleared while running still exists, because stop_run outlives this block and would
        // otherwise follow a dangling pointer.
        station = nullptr;
        return status(running.exit_code());
    }

    Outcome outcome = Outcome::interrupted;
    QThread *flow = QThread::create([&] {
        outcome = run_one_shot(settings, options.timeout_ms, reporter, stop,
                               records.isOpen() ? &records : nullptr);
    });
    QObject::connect(flow, &QThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    flow->start();
    app.exec();
    // The lambda writes outcome and uses this frame's locals, so the thread must have ended before
    // outcome is read, the thread object deleted or the function left.
    flow->wait();
    joined_thread(flow);
    delete flow;
    return status(exit_code_of(outcome));
}
