#include "flash/flashprogram.h"

#include "device/dfutool.h"
#include "device/foreigntext.h"
#include "device/machinelock.h"
#include "device/simulator.h"
#include "device/usbbuswatch.h"
#include "device/workarea.h"
#include "device/writemarker.h"
#include "engine/stopflag.h"
#include "flash/firmwareimage.h"
#include "flash/flashoptions.h"
#include "flash/imageproof.h"
#include "flash/inputfile.h"
#include "flash/liveview.h"
#include "flash/logport.h"
#include "flash/oneshot.h"
#include "flash/operatorinput.h"
#include "flash/platformconsole.h"
#include "flash/slotnames.h"
#include "flash/station.h"
#include "flash/stepreporter.h"
#include "flash/testhooks.h"
#include "flash/unitflow.h"
#include "records/recordfile.h"
#include "records/recordsender.h"
#include "reports/recordreport.h"
#include "reports/yieldpage.h"
#include "startup/options.h"
#include "startup/terminationsignals.h"
#include "startup/testhooks.h"
#include "threads/qthandover.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

// Who holds the machine's lock, as it is: the window, another station, or something else.
QString lock_refusal(const MachineLock::Holder &holder)
{
    if (holder.role == QLatin1String("velkora-upgrade"))
        return QStringLiteral("the velkora-upgrade window serves devices on this machine: %1; "
                              "close it first")
            .arg(holder.text);
    // One that could not be asked is taken for what it has always been taken for.
    const bool unasked
        = holder.role.isEmpty() && holder.text.startsWith(QLatin1String("a process"));
    if (holder.velkora || unasked)
        return QStringLiteral("another velkora-flash serves devices on this machine: %1")
            .arg(holder.text);
    return QStringLiteral("the lock that velkora's programs share on this machine is held by %1")
        .arg(holder.text);
}

// Without -v only what must never be missed reaches the error stream; standard output is the
// operator's (or the script's).
void quiet_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n",
                     qPrintable(qFormatLogMessage(type, context, escaped_lines(text))));
    if (type == QtFatalMsg)
        std::abort();
}

// -v: every line of the log with its time (UTC, as the records have it) and, when it is about
// a unit, the unit's port, so that the lines of units served at once can be told apart.
void verbose_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QString port = LogPort::current();
    const QString prefix = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)
        + QLatin1Char(' ') + (port.isEmpty() ? QString() : port + QStringLiteral(": "));
    // What a device or another program said reaches the terminal escaped.
    QString lines = qFormatLogMessage(type, context, escaped_lines(text));
    lines.replace(QLatin1Char('\n'), QLatin1Char('\n') + prefix);
    std::fprintf(stderr, "%s\n", qPrintable(prefix + lines));
    if (type == QtFatalMsg)
        std::abort();
}

void print_error(const QString &text)
{
    std::fprintf(stderr, "velkora-flash: %s\n", qPrintable(text));
}

QString file_sha256(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// How long a stopping station lets the sender store what waits.
constexpr int record_db_drain_ms = 5000;

// report, history or export: the answer on standard output (or the yield page in its file), or
// why there is none.
int ask_record_db(const FlashOptions &options)
{
    release_termination_signals();
    record_report::Selection selection;
    selection.station = options.station_filter;
    selection.work_order = options.work_order;
    selection.lot = options.lot;
    selection.operator_name = options.operator_name;
    selection.since = options.since;
    selection.until = options.until;
    const record_report::Format format = options.format == QLatin1String("csv")
        ? record_report::Format::csv
        : options.format == QLatin1String("json")  ? record_report::Format::json
        : options.format == QLatin1String("lines") ? record_report::Format::lines
                                                   : record_report::Format::text;
    QString text;
    QString error;
    bool answered = false;
    bool written = true;
    if (options.action == FlashOptions::Action::export_records) {
        answered = record_report::export_records(
            options.record_db, selection, options.format == QLatin1String("csv"),
            [&written](const QByteArray &page) {
                written = std::fwrite(page.constData(), 1, size_t(page.size()), stdout)
                        == size_t(page.size())
                    && std::fflush(stdout) == 0;
                return written;
            },
            &error);
    } else if (!options.html_path.isEmpty()) {
        answered = yield_page::write(options.record_db, options.group_by, selection,
                                     options.html_path, &error);
    } else if (options.action == FlashOptions::Action::report) {
        answered = record_report::report(options.record_db, options.group_by, selection, format,
                                         &text, &error);
    } else {
        answered
            = record_report::unit_history(options.record_db, options.serial, format, &text, &error);
    }
    if (!answered) {
        print_error(error);
        return exit_record_db;
    }
    const QByteArray bytes = text.toUtf8();
    if (!bytes.isEmpty())
        written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout)
                == size_t(bytes.size())
            && std::fflush(stdout) == 0;
    return written ? 0 : exit_reader_left;
}

// The sender's changes of state on the error stream, or in the log with -v (which goes there).
RecordSender::Notice record_db_notice(bool verbose)
{
    return [verbose](const QString &text) {
        if (verbose)
            qWarning().noquote() << text;
        else
            print_error(text);
    };
}

// "0.11" of "dfu-util 0.11" (or "0.9-msvc"); empty when the line is not the tool's.
QString version_of_line(const QString &line)
{
    static const QRegularExpression form(QStringLiteral("^dfu-util (\\S+)"));
    return form.match(line).captured(1);
}

// --version: the program, the firmware it carries and the tool it runs; the tool's line needs
// the payload in a work area, as a run does.
int print_version()
{
    std::printf("velkora-flash %s\n", qPrintable(QCoreApplication::applicationVersion()));
    const DfuTool tool = select_tool(false);
    const ToolScope installed(tool);
    if (!work_dir.isValid()) {
        print_error(
            QStringLiteral("no work area in %1: %2")
                .arg(QDir::toNativeSeparators(WorkDir::parentPath()), work_dir.errorString()));
        return exit_code_of(Outcome::tool_not_runnable);
    }
    const bool in_place = tool.directory() != work_dir.path();
    extract_payload(in_place ? QList<PayloadFile> { firmware_bin }
                             : QList<PayloadFile> { firmware_bin, dfu_util_exe },
                    true);
    if (!in_place)
        make_executable(tool_executable_path());
    std::printf("firmware %s (embedded), SHA-256 %s\n", qPrintable(desired_fw_info().revision),
                qPrintable(file_sha256(work_path(firmware_bin))));
    const QString line = tool_version_line();
    const QString path = QDir::toNativeSeparators(tool.program(cmd_version));
    if (line.isEmpty()) {
        std::printf("dfu-util: %s does not answer -V\n", qPrintable(path));
        return exit_code_of(Outcome::tool_not_runnable);
    }
    std::printf("%s, run as %s (%s)\n", qPrintable(line), qPrintable(path),
                in_place ? "installed beside the program" : "embedded, extracted for each run");
    return 0;
}

// The image to write: the embedded one, or --image's when it suits the product and is proven
// whole; false (with the reason on standard error) when it does not.
bool choose_image(const FlashOptions &options, FlowSettings *settings)
{
    settings->embedded = desired_fw_info();
    if (options.image_path.isEmpty()) {
        settings->image_path = work_path(firmware_bin);
        settings->image = settings->embedded;
        settings->image_sha256 = file_sha256(settings->image_path);
        settings->image_proof = QLatin1String(image_proof::embedded);
        return true;
    }
    FirmwareImage image;
    QString error;
    if (!image.read(options.image_path, &error)) {
        print_error(error);
        return false;
    }
    if (!image.suits(settings->embedded.product.type, &error)) {
        print_error(QStringLiteral("the image %1: %2").arg(options.image_path, error));
        return false;
    }
    settings->image_proof
        = image_proof::prove(image, options.image_path, options.image_sha256, &error);
    if (settings->image_proof.isEmpty()) {
        print_error(error);
        return false;
    }
    // dfu-util writes a raw file: the image's bytes, out of a DfuSe container if need be.
    settings->image_path = work_dir.path() + QStringLiteral("/chosen-firmware.bin");
    QFile copy(settings->image_path);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || copy.write(image.raw()) != image.raw().size() || !copy.flush()) {
        print_error(
            QStringLiteral("cannot copy the image into the work area: %1").arg(copy.errorString()));
        return false;
    }
    settings->image = image.info();
    settings->image_sha256 = image.sha256();
    qInfo().noquote() << "Chosen image" << options.image_path
                      << (image.is_dfuse() ? "(DfuSe)" : "(raw)") << settings->image.text()
                      << "proven by" << settings->image_proof;
    return true;
}

// The record files are appended to: each that exists must be a regular file, so that opening
// it can neither wait for a reader nor write to a device.
bool record_files_usable(const FlashOptions &options, QString *error)
{
    if (options.record_path.isEmpty())
        return true;
    return input_file::may_write(options.record_path, QStringLiteral("the record file"), error)
        && (!options.csv
            || input_file::may_write(RecordFile::csv_path_for(options.record_path),
                                     QStringLiteral("the CSV record file"), error));
}

} // namespace

int run_flash_program(QCoreApplication &app)
{
    const FlashOptions options = parse_flash_options(app.arguments());
    QString error;
    switch (options.action) {
    case FlashOptions::Action::usage_error:
        print_error(options.error + QStringLiteral("\nTry 'velkora-flash --help'."));
        return exit_usage;
    case FlashOptions::Action::help:
        std::fputs(qPrintable(options.help_text), stdout);
        return 0;
    case FlashOptions::Action::version:
        qInstallMessageHandler(quiet_message_handler);
        return print_version();
    case FlashOptions::Action::run:
    case FlashOptions::Action::report:
    case FlashOptions::Action::history:
    case FlashOptions::Action::export_records:
        break;
    }
    qInstallMessageHandler(options.verbose ? verbose_message_handler : quiet_message_handler);
    if (options.action != FlashOptions::Action::run)
        return ask_record_db(options);
    install_test_hooks();
    install_bus_test_hook();
    // Every file named is checked before anything else happens; none can block or flood.
    FlowSettings settings;
    if (!record_files_usable(options, &error)
        || (!options.slot_names_path.isEmpty()
            && !settings.slot_names.load(options.slot_names_path, &error))) {
        print_error(error + QStringLiteral("\nTry 'velkora-flash --help'."));
        return exit_usage;
    }

    StopFlag stop;
    // A unit is listed the moment it is plugged in, and found back the moment it restarts.
    UsbBusWatch bus_watch;
    QObject::connect(&bus_watch, &UsbBusWatch::changed, [&stop] { stop.nudge(); });
    Station *station = nullptr;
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
    // A person reads the terminal: the station keeps its view in place there, the one-shot its
    // progress line. Scripts and pipes get the lines alone.
    reporter.set_terminal(!options.json && platform_console::stdout_is_terminal());
    // Nobody reads on: the run stops as after Ctrl+C, and its status says why.
    reporter.on_reader_left([&app, stop_run] {
        QMetaObject::invokeMethod(&app, stop_run, Qt::QueuedConnection);
        handing_over(&app);
    });
    const auto status
        = [&reporter](int code) { return reporter.reader_left() ? exit_reader_left : code; };
    // The window's start-up of the device side, with its log lines.
    DfuTool tool = select_tool(options.simulator);
    apply_tool_test_hooks(tool);
    // Told before anything is extracted: every command would fail to start.
    if (options.simulator && !simulator::unavailable_reason().isEmpty())
        return exit_code_of(
            reporter.ended(Outcome::tool_not_runnable, simulator::unavailable_reason()));
    const ToolScope installed(tool);
    const PreparedTool prepared = prepare_payload();
    const QString tool_version = prepared.version_line;
    const ToolFault &fault = prepared.fault;
    qInfo().noquote() << "Device tool:"
                      << (fault.found() ? QStringLiteral("cannot run (%1): %2; %3")
                                              .arg(fault.name(), fault.reason(), fault.advice())
                                        : tool_version);
    // A tool that is only slow to answer may still serve; one that cannot start never does.
    if (fault.found() && fault.kind != ToolFault::Kind::no_answer)
        return exit_code_of(reporter.ended(Outcome::tool_not_runnable,
                                           fault.reason() + QStringLiteral("; ") + fault.advice()));

    // A run killed during a write left its unit unchecked: the operator hears of it first (a
    // station records it too).
    for (const InterruptedWrite &write : work_dir.interruptedWrites())
        print_error(write.text());
    if (!choose_image(options, &settings))
        return exit_usage;
    // A termination signal during start-up ends the run before any device is listed.
    const auto stopped_in_start_up = [&stop, &reporter] {
        QCoreApplication::processEvents();
        if (!stop.requested())
            return false;
        reporter.ended(Outcome::interrupted, QStringLiteral("stopped while starting"));
        return true;
    };
    if (stopped_in_start_up())
        return exit_code_of(Outcome::interrupted);
    settings.station_name = options.station_name;
    settings.force = options.force;
    settings.allow_downgrade = options.allow_downgrade;
    settings.allow_incomparable = options.allow_incomparable;
    settings.station = options.station;
    settings.tool_version = QCoreApplication::applicationVersion();
    settings.dfu_util_version = version_of_line(tool_version);
    settings.operator_name = options.operator_name;
    settings.work_order = options.work_order;
    settings.lot = options.lot;
    qInfo().noquote() << "Desired (embedded)" << settings.embedded.text();

    RecordFile records;
    if (!options.record_path.isEmpty() && !records.open(options.record_path, options.csv, &error)) {
        print_error(error);
        return exit_usage;
    }

    // Two programs serving the same units would give them contradictory outcomes.
    MachineLock lock;
    MachineLock::Holder holder;
    // A program closed a moment ago holds it while it ends: it is waited for, briefly.
    if (!lock.acquire_waiting(&holder, 4000)) {
        print_error(lock_refusal(holder));
        return exit_locked;
    }
    if (stopped_in_start_up())
        return exit_code_of(Outcome::interrupted);

    if (options.station) {
        // Each record goes to the database once it is in the file, whatever becomes of it there.
        std::unique_ptr<RecordSender> sender;
        if (!options.record_db.isEmpty()) {
            sender = std::make_unique<RecordSender>(options.record_db, records.path(),
                                                    record_db_notice(options.verbose));
            records.on_appended([&sender](const QJsonObject &record) { sender->enqueue(record); });
            sender->start();
        }
        Station running(settings, options.slot_count, reporter, stop, records);
        QObject::connect(&running, &Station::finished, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(&bus_watch, &UsbBusWatch::changed, &running, &Station::bus_changed);
        if (!running.start())
            return exit_code_of(Outcome::tool_not_runnable);
        station = &running;
        LiveView view(reporter, [&settings](const QString &port_path) {
            return settings.slot_names.label(port_path);
        });
        if (sender)
            view.add_line([&sender] { return RecordSender::status_text(sender->status()); });
        if (reporter.terminal())
            view.follow(running);
        // The operator steers the slots: keys where a person reads the view on the terminal
        // they type on, else commands by the line (a test rig, a script).
        OperatorInput input;
        if (reporter.terminal() && input.start(OperatorInput::Mode::keys)) {
            view.take_keys();
            QObject::connect(&input, &OperatorInput::received, &view, &LiveView::key);
            QObject::connect(&view, &LiveView::command, &running, &Station::command);
        } else if (input.start(OperatorInput::Mode::lines)) {
            QObject::connect(&input, &OperatorInput::received, &running, &Station::command);
        }
        // A stop that came before the station existed.
        if (stop.requested())
            running.stop();
        app.exec();
        station = nullptr;
        if (sender) {
            const int unsent = sender->finish(record_db_drain_ms);
            if (unsent > 0)
                print_error(QStringLiteral("record database: %1 record(s) not stored yet; the "
                                           "next start sends them from %2")
                                .arg(unsent)
                                .arg(QDir::toNativeSeparators(records.path())));
        }
        return status(running.exit_code());
    }

    int exit_status = exit_code_of(Outcome::interrupted);
    QThread *flow = QThread::create([&] {
        exit_status = run_one_shot(settings, options.timeout_ms, reporter, stop,
                                   records.isOpen() ? &records : nullptr);
    });
    QObject::connect(flow, &QThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    flow->start();
    app.exec();
    flow->wait();
    joined_thread(flow);
    delete flow;
    // A reader that left only at the unit's line, after its record was written, leaves the
    // run's status the record's.
    return exit_status;
}
