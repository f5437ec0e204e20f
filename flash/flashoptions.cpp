/*
 * Turns the command line of velkora-flash into one FlashOptions value, or into a usage error that
 * names the first problem found. parse_flash_options() builds two parsers over the same options,
 * because --station is a flag for a run but takes a name in a question to the record database. The
 * line is tried as a question first and then handed to question(); otherwise help and version are
 * settled, and the run's values are read and checked, singly and against each other. Defaults are
 * filled in between those checks, so their order matters.
 */
#include "flash/flashoptions.h"

#include "device/simulator.h"
#include "engine/outcome.h"
#include "engine/platformwords.h"
#include "flash/imageproof.h"
#include "records/pgconnection.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

namespace {

// The description of --help; the record database's paragraph only where the build has it, and
// the words that stop a run as the platform has them.
QString description()
{
    QString text = QStringLiteral(
        "Upgrades the firmware of a Velkora V3 & V3S in its USB DFU bootloader without a window,\n"
        "with the window's checks: the device is identified, another product or a blank OTP is\n"
        "never written, the embedded firmware (or the --image chosen) is written, the device\n"
        "restarts, the flash is read back and compared with the image.\n"
        "\n"
        "One-shot (default): waits for exactly one device (up to --timeout) and serves it. A\n"
        "device that already runs the image's revision is read back and compared without being\n"
        "written (unless --force); only if its flash differs is it written.\n"
        "\n"
        "Station (--station): runs until %1 and serves every device that appears,\n"
        "each addressed by its USB port path, up to --slots at once; each is served once per\n"
        "plug-in. Each unit appends one JSON line to the record file (and a CSV line with --csv)\n"
        "and prints one PASS or FAIL line. The closing summary counts units by outcome; its\n"
        "yield is done / (done + failed), already current units counted apart; then the units\n"
        "(serial numbers with their product) with their first-pass and final yield.\n"
        "\n"
        "Slot names file (--slot-names): one 'PORT LABEL' per line, e.g. '1-2.3 slot 3'; the\n"
        "label (the rest of the line) names the unit in every line and record. Empty lines and\n"
        "lines starting with '#' are skipped; a port or label given twice is an error.\n"
        "\n");
    if (PgConnection::in_this_build())
        text += QStringLiteral(
            "With --record-db, a station also stores each record in a shared PostgreSQL database\n"
            "(the local file stays first; records wait while the database is away). 'report' "
            "prints\n"
            "units (a serial number with its product), attempts, passed, already current, failed\n"
            "(and by reason), interrupted, yield, first-pass and final yield per station and day,\n"
            "or per the --by keys; --station, --work-order, --lot, --operator, --since and "
            "--until\n"
            "select the units. 'history' prints every field of every record of one unit from "
            "every\n"
            "station, oldest first (--format lines: one line each). 'export' writes every record "
            "as\n"
            "the station wrote it (JSON lines or CSV). The password comes from ~/.pgpass (or the\n"
            "file PGPASSFILE names) or PGPASSWORD, never from the URL.\n"
            "\n");
    text += QStringLiteral("%1 never cuts a write: it finishes first, then the program ends.\n");
    // arg() replaces each %1 in the text, so one call fills the station paragraph and the last
    // line alike. It comes after the paragraphs are joined, and a new paragraph must not bring
    // another %-number of its own.
    return text.arg(QLatin1String(platform_words::stop_request()));
}

// The usage lines of --help: the questions to the record database only where it is reached.
QString usage_lines()
{
    // These lines take the place of the single usage line that QCommandLineParser writes, which
    // cannot show the station and question forms apart.
    if (!PgConnection::in_this_build())
        return QStringLiteral("Usage: velkora-flash [options]\n"
                              "       velkora-flash --station [options]");
    return QStringLiteral("Usage: velkora-flash [options]\n"
                          "       velkora-flash --station [--record-db URL] [options]\n"
                          "       velkora-flash report --record-db URL [--by KEY] "
                          "[--station NAME] [--work-order ID] [--lot ID]\n"
                          "             [--operator NAME] [--since DATE] [--until DATE] "
                          "[--format F | --html FILE]\n"
                          "       velkora-flash history --record-db URL [--format F] "
                          "SERIAL\n"
                          "       velkora-flash export --record-db URL [--since DATE] "
                          "[--until DATE] [--format jsonl|csv]");
}

// Marks a copy of the options as an error and returns it, so that a check can leave with one
// statement. What was parsed up to then stays in the copy; action and error tell the caller that
// it is not to be run.
FlashOptions usage_error(FlashOptions options, const QString &error)
{
    options.action = FlashOptions::Action::usage_error;
    options.error = error;
    return options;
}

// A whole number from low to high, written in decimal digits only: no sign, fraction,
// exponent, "nan" or "inf", which toDouble() would take.
bool whole_number(const QString &text, int low, int high, int *value)
{
    // At most nine digits, so 999999999 is the largest number toInt() meets, and an int holds it.
    // Leading zeros pass: 007 is 7.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    *value = text.toInt();
    // The value is stored even when it is out of range, so the returned result alone tells whether
    // it may be used.
    return *value >= low && *value <= high;
}

bool has_control_character(const QString &text)
{
    for (const QChar c : text) {
        // The category covers tab, line break and DEL; a space or an accented letter passes.
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// True when the command line holds nothing but the option (under any of its names).
bool alone(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    if (!parser.positionalArguments().isEmpty())
        return false;
    // optionNames() gives the names as typed, so each is looked up among all names of the option:
    // -h --help counts as alone, -h --json does not.
    for (const QString &name : parser.optionNames()) {
        if (!option.names().contains(name))
            return false;
    }
    return true;
}

bool is_question(const QStringList &words)
{
    static const QStringList questions
        = { QStringLiteral("report"), QStringLiteral("history"), QStringLiteral("export") };
    // Only the first word counts, so a serial number that happens to read export is still
    // history's argument.
    return !words.isEmpty() && questions.contains(words.constFirst());
}

bool day_value(const QCommandLineParser &parser, const QString &name, QDate *day)
{
    static const QRegularExpression form(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    // An option left out leaves the day invalid, which the comparison of --since with --until
    // takes as no bound.
    if (!parser.isSet(name))
        return true;
    *day = QDate::fromString(parser.value(name), Qt::ISODate);
    // Both checks are needed: the pattern insists on the layout with its leading zeros, and
    // isValid() refuses a day the calendar lacks, such as 2023-02-30.
    return form.match(parser.value(name)).hasMatch() && day->isValid();
}

// "report", "history SERIAL" and "export": questions to the record database, which take the
// database, their own options and -v; parsed by a parser of their own, where --station names
// the station to report on.
FlashOptions question(const QCommandLineParser &parser, FlashOptions options)
{
    // There is a first word to take, because the caller has asked is_question() before coming
    // here.
    const QStringList words = parser.positionalArguments();
    const QString command = words.constFirst();
    // Both spellings of verbose are listed, because optionNames() returns what was typed and not
    // one main name.
    QStringList allowed = { QStringLiteral("record-db"), QStringLiteral("v"),
                            QStringLiteral("verbose"), QStringLiteral("format") };
    if (command == QLatin1String("report")) {
        options.action = FlashOptions::Action::report;
        allowed << QStringLiteral("by") << QStringLiteral("station") << QStringLiteral("work-order")
                << QStringLiteral("lot") << QStringLiteral("operator") << QStringLiteral("since")
                << QStringLiteral("until") << QStringLiteral("html");
    } else if (command == QLatin1String("history")) {
        options.action = FlashOptions::Action::history;
    } else {
        options.action = FlashOptions::Action::export_records;
        allowed << QStringLiteral("since") << QStringLiteral("until");
    }
    // The parser knows the options of a run as well, so without this pass report --force would be
    // accepted and the option dropped. A one-letter name is shown with one dash and a longer one
    // with two: -s, --force.
    for (const QString &name : parser.optionNames()) {
        if (!allowed.contains(name))
            return usage_error(
                options,
                QStringLiteral("%1 does not take -%2%3")
                    .arg(command, name.size() > 1 ? QStringLiteral("-") : QString(), name));
    }
    // The command word is counted too: history wants two words, the others one. So history A B
    // fails on B, the word at index 2, while history without a serial number, or with an empty
    // one, falls to the next check.
    const int wanted = command == QLatin1String("history") ? 2 : 1;
    if (words.size() > wanted)
        return usage_error(options, QStringLiteral("Unexpected argument: ") + words.at(wanted));
    // For report and export the last word is the command itself, so neither half of this condition
    // can hold for them and the message can speak of history alone.
    if (words.size() < wanted || words.constLast().isEmpty())
        return usage_error(options, QStringLiteral("history needs the unit's serial number"));
    options.serial = wanted == 2 ? words.constLast() : QString();
    options.record_db = parser.value(QStringLiteral("record-db"));
    if (options.record_db.isEmpty())
        return usage_error(options, QStringLiteral("%1 needs --record-db URL").arg(command));
    const QString problem = PgConnection::url_problem(options.record_db);
    if (!problem.isEmpty())
        return usage_error(options, problem);
    for (const QString &name : { QStringLiteral("since"), QStringLiteral("until") }) {
        if (!day_value(parser, name,
                       name == QLatin1String("since") ? &options.since : &options.until))
            return usage_error(options,
                               QStringLiteral("--%1 wants a day as YYYY-MM-DD, not '%2'")
                                   .arg(name, parser.value(name)));
    }
    // Compared only when both are given; the same day in both is allowed.
    if (options.since.isValid() && options.until.isValid() && options.until < options.since)
        return usage_error(options, QStringLiteral("--until is a day before --since"));

    // The first entry is the default when --format is left out: jsonl for export, text for the
    // others. The extra format of history is therefore added at the end.
    QStringList formats = options.action == FlashOptions::Action::export_records
        ? QStringList { QStringLiteral("jsonl"), QStringLiteral("csv") }
        : QStringList { QStringLiteral("text"), QStringLiteral("csv"), QStringLiteral("json") };
    if (options.action == FlashOptions::Action::history)
        formats << QStringLiteral("lines");
    options.format = parser.isSet(QStringLiteral("format")) ? parser.value(QStringLiteral("format"))
                                                            : formats.constFirst();
    if (!formats.contains(options.format))
        return usage_error(options,
                           QStringLiteral("%1 --format wants %2, not '%3'")
                               .arg(command, formats.join(QLatin1Char('|')), options.format));

    // Each grouping once, in the order given; --by a,b is --by a --by b.
    static const QStringList keys
        = { QStringLiteral("station"), QStringLiteral("day"), QStringLiteral("work-order"),
            QStringLiteral("lot"), QStringLiteral("operator") };
    // --by work-order,day gives the list work-order, day. An empty key, as in day,,lot, is not
    // among the keys and is refused. history and export have no --by left at this point, since the
    // pass over the allowed options turned it away.
    for (const QString &value : parser.values(QStringLiteral("by"))) {
        for (const QString &key : value.split(QLatin1Char(','))) {
            if (!keys.contains(key))
                return usage_error(options,
                                   QStringLiteral("--by wants %1, not '%2'")
                                       .arg(keys.join(QLatin1Char('|')), key));
            if (options.group_by.contains(key))
                return usage_error(options, QStringLiteral("--by %1 is given twice").arg(key));
            options.group_by << key;
        }
    }
    // The default is cut from the front of keys, so station and day must stay its first two
    // entries.
    if (options.group_by.isEmpty())
        options.group_by = keys.mid(0, 2);
    for (const QString &name : { QStringLiteral("station"), QStringLiteral("work-order"),
                                 QStringLiteral("lot"), QStringLiteral("operator") }) {
        // In the options an empty filter looks the same as no filter. A value that is given but
        // empty, perhaps from an unset shell variable, is refused here so that it does not widen
        // the report.
        if (parser.isSet(name) && parser.value(name).isEmpty())
            return usage_error(options, QStringLiteral("--%1 needs a value").arg(name));
    }
    options.station_filter = parser.value(QStringLiteral("station"));
    options.work_order = parser.value(QStringLiteral("work-order"));
    options.lot = parser.value(QStringLiteral("lot"));
    options.operator_name = parser.value(QStringLiteral("operator"));
    options.html_path = parser.value(QStringLiteral("html"));
    if (parser.isSet(QStringLiteral("html")) && options.html_path.isEmpty())
        return usage_error(options, QStringLiteral("--html needs a file name"));
    // options.format holds a default by now, so whether --format was given has to be asked of the
    // parser.
    if (!options.html_path.isEmpty() && parser.isSet(QStringLiteral("format")))
        return usage_error(options,
                           QStringLiteral("--html writes a page; --format is for standard output"));
    return options;
}

} // namespace

// The first problem ends the parsing, so a later check may rely on the earlier ones. When no
// question, help, version or error applies, the action stays as FlashOptions starts it and the
// options describe a one-shot or a station run.
FlashOptions parse_flash_options(const QStringList &arguments)
{
    // Not const, because its flags may still change before it is copied into the list of options.
    QCommandLineOption simulator({ QStringLiteral("s"), QStringLiteral("simulator") },
                                 QStringLiteral("Run against the simulator script."));
    // Offered only where it can run; asked for, the run says why not.
    if (!simulator::unavailable_reason().isEmpty())
        simulator.setFlags(QCommandLineOption::HiddenFromHelp);
    // The default is text and passes through the same whole_number() check as a typed value.
    // isSet() stays false for a default, which lets the checks below tell --timeout 60 from no
    // --timeout at all.
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("One-shot: how long to wait for the device (default 60)."),
        QStringLiteral("seconds"), QStringLiteral("60"));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("One JSON object per line on standard output "
                       "(step, time, port, slot, serial, product, revisions, "
                       "progress, result) instead of plain lines."));
    const QCommandLineOption force(QStringLiteral("force"),
                                   QStringLiteral("Also write a device that already runs the "
                                                  "image's revision."));
    const QCommandLineOption allow_downgrade(
        QStringLiteral("allow-downgrade"),
        QStringLiteral("Also write an image older than the unit's firmware, or one whose "
                       "revision cannot be compared with it (refused otherwise)."));
    const QCommandLineOption allow_incomparable(
        QStringLiteral("allow-incomparable-revision"),
        QStringLiteral("Also write an image whose revision cannot be compared with the unit's "
                       "as version numbers (an older one stays refused)."));
    const QCommandLineOption verbose({ QStringLiteral("v"), QStringLiteral("verbose") },
                                     QStringLiteral("Write the log on standard error."));
    const QCommandLineOption station(QStringLiteral("station"),
                                     QStringLiteral("Serve every device that appears, until "
                                                    "stopped (report --station NAME: only "
                                                    "that station's units)."));
    const QCommandLineOption slot_count(
        QStringLiteral("slots"), QStringLiteral("Station: devices served at once (default 4)."),
        QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption record(
        QStringLiteral("record"),
        QStringLiteral("Append one JSON line per unit to this file (station default: "
                       "velkora-flash-records.jsonl)."),
        QStringLiteral("file"));
    const QCommandLineOption csv(QStringLiteral("csv"),
                                 QStringLiteral("Also append each record to a CSV file beside "
                                                "the record file (its name ending in .csv)."));
    const QCommandLineOption station_name(
        QStringLiteral("station-name"),
        QStringLiteral("Station: the name in every record (default: the host name)."),
        QStringLiteral("name"));
    // The options that concern the record database are not const: their flags change further down
    // in a build that lacks it.
    QCommandLineOption record_db(
        QStringLiteral("record-db"),
        QStringLiteral("Station, report, history: the shared record database, a "
                       "postgresql:// URL without a password."),
        QStringLiteral("URL"));
    QCommandLineOption since(QStringLiteral("since"),
                             QStringLiteral("report, export: only the days from this one on."),
                             QStringLiteral("YYYY-MM-DD"));
    QCommandLineOption until(QStringLiteral("until"),
                             QStringLiteral("report, export: only the days up to this one."),
                             QStringLiteral("YYYY-MM-DD"));
    QCommandLineOption by(
        QStringLiteral("by"),
        QStringLiteral("report: group by station, day, work-order, lot or operator; several "
                       "(--by work-order,day) group in that order (default: station,day)."),
        QStringLiteral("key"));
    QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("report, history: text (default), csv or json (history also lines: one "
                       "line per record); export: jsonl (default) "
                       "or csv."),
        QStringLiteral("format"));
    QCommandLineOption html(
        QStringLiteral("html"),
        QStringLiteral("report: write the yield page (charts and the table) to this HTML file."),
        QStringLiteral("file"));
    const QCommandLineOption slot_names(
        QStringLiteral("slot-names"),
        QStringLiteral("Name each USB port by the label on the fixture, from this file "
                       "(see above)."),
        QStringLiteral("file"));
    const QCommandLineOption image(
        QStringLiteral("image"),
        QStringLiteral("Write this image instead of the embedded one: a raw image for "
                       "0x08000000 or a DfuSe file, for the same product."),
        QStringLiteral("file"));
    const QCommandLineOption image_sha256(
        QStringLiteral("image-sha256"),
        QStringLiteral("The --image file's SHA-256, known beforehand (a raw image is written only "
                       "with its SHA-256: this, or FILE.sha256 beside it as sha256sum writes "
                       "it)."),
        QStringLiteral("hex"));
    const QCommandLineOption operator_name(
        QStringLiteral("operator"),
        QStringLiteral("The operator, for the records (report: only "
                       "the operator's units)."),
        QStringLiteral("name"));
    const QCommandLineOption work_order(
        QStringLiteral("work-order"),
        QStringLiteral("The work order, for the records (report: only "
                       "its units)."),
        QStringLiteral("id"));
    const QCommandLineOption lot(QStringLiteral("lot"),
                                 QStringLiteral("The production lot, for the records (report: "
                                                "only its units)."),
                                 QStringLiteral("id"));
    const QCommandLineOption help({ QStringLiteral("h"), QStringLiteral("help") },
                                  QStringLiteral("Show this help and the exit statuses."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the program's version, the embedded "
                                                    "firmware and the dfu-util it runs."));

    // Where the build has no record database its options are not offered; given, they are
    // refused with the reason.
    if (!PgConnection::in_this_build()) {
        // This has to happen before the list is built, since the list and the parsers hold copies.
        // A hidden option is still parsed, so it is recognised instead of being reported as
        // unknown.
        for (QCommandLineOption *option : { &record_db, &since, &until, &by, &format, &html })
            option->setFlags(QCommandLineOption::HiddenFromHelp);
    }
    // Shared by both parsers; --station is left out because the two read it differently. An option
    // added here is known to the questions as well, but question() refuses it until it is among
    // the allowed names.
    const QList<QCommandLineOption> common = { simulator,
                                               timeout,
                                               json,
                                               force,
                                               allow_downgrade,
                                               allow_incomparable,
                                               verbose,
                                               slot_count,
                                               record,
                                               csv,
                                               station_name,
                                               record_db,
                                               since,
                                               until,
                                               by,
                                               format,
                                               html,
                                               slot_names,
                                               image,
                                               image_sha256,
                                               operator_name,
                                               work_order,
                                               lot,
                                               help,
                                               version };
    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addOptions(common);
    // A flag here: in --station --json the second word is an option of its own and not a station's
    // name.
    parser.addOption(station);
    // The questions name a station to report on: there --station takes a value.
    QCommandLineParser asking;
    asking.addOptions(common);
    // The same name, now with a value: in report --station A the A belongs to --station, where the
    // run's parser would see a second positional word.
    asking.addOption(
        QCommandLineOption(QStringLiteral("station"), QString(), QStringLiteral("name")));

    FlashOptions options;
    // The order of the two tests matters, because the positional words are known only after
    // parse(). --station report is no question: report is taken as the station's name and no word
    // is left.
    if (asking.parse(arguments) && is_question(asking.positionalArguments()))
        return question(asking, options);
    if (!parser.parse(arguments))
        return usage_error(options, parser.errorText());
    // A question word that gets here has failed as a question. With report --station the other
    // parser misses the value, and its message is shown; with --station report it had no
    // complaint, so the word itself is named.
    if (is_question(parser.positionalArguments()))
        return usage_error(options,
                           asking.errorText().isEmpty() ? QStringLiteral("Unexpected argument: ")
                                   + parser.positionalArguments().constFirst()
                                                        : asking.errorText());
    // Without this, --version --force would print the version and drop the rest without a word.
    for (const QCommandLineOption *only : { &help, &version }) {
        if (parser.isSet(*only) && !alone(parser, *only))
            return usage_error(
                options,
                QStringLiteral("--%1 takes no other argument").arg(only->names().constLast()));
    }
    if (parser.isSet(help)) {
        options.action = FlashOptions::Action::help;
        QString text = parser.helpText();
        // Replaces the text up to the first line break but not the break itself, so usage_lines()
        // needs none at its end.
        text.replace(0, text.indexOf(QLatin1Char('\n')), usage_lines());
        options.help_text
            = text + QLatin1Char('\n') + exit_status_text(PgConnection::in_this_build());
        return options;
    }
    if (parser.isSet(version)) {
        options.action = FlashOptions::Action::version;
        return options;
    }
    // A run takes options only, so a forgotten dash, as in force for --force, is refused instead
    // of ignored.
    if (!parser.positionalArguments().isEmpty())
        return usage_error(options,
                           QStringLiteral("Unexpected argument: ")
                               + parser.positionalArguments().constFirst());

    // isSet() looks an option up by its names, so the local objects serve although the parser
    // holds copies.
    options.simulator = parser.isSet(simulator);
    options.json = parser.isSet(json);
    options.force = parser.isSet(force);
    options.allow_downgrade = parser.isSet(allow_downgrade);
    options.allow_incomparable = parser.isSet(allow_incomparable);
    options.verbose = parser.isSet(verbose);
    options.station = parser.isSet(station);
    options.csv = parser.isSet(csv);
    // Empty when --record is not given; a station gets its default further down.
    options.record_path = parser.value(record);

    int seconds = 0;
    // 0 is accepted. The upper limit of one day also keeps the product below in range: 86400 *
    // 1000 = 86400000 fits an int.
    if (!whole_number(parser.value(timeout), 0, 24 * 3600, &seconds))
        return usage_error(options,
                           QStringLiteral("--timeout wants whole seconds from 0 to 86400, not '%1'")
                               .arg(parser.value(timeout)));
    options.timeout_ms = seconds * 1000;
    // Checked for a one-shot run too, where the default 4 passes; --slots given there is refused
    // below.
    if (!whole_number(parser.value(slot_count), 1, 64, &options.slot_count))
        return usage_error(options,
                           QStringLiteral("--slots wants a whole number from 1 to 64, not '%1'")
                               .arg(parser.value(slot_count)));
    // Asked before the default is filled in: further down an empty path counts as not given, so a
    // station's --record with an empty name would end up writing to the default file.
    if (parser.isSet(record) && options.record_path.isEmpty())
        return usage_error(options, QStringLiteral("--record needs a file name"));

    if (!options.station) {
        // isSet() is asked and not the value, because slot_count reads as 4 even when it is not
        // given.
        for (const QCommandLineOption *only : { &slot_count, &station_name }) {
            if (parser.isSet(*only))
                return usage_error(
                    options, QStringLiteral("--%1 needs --station").arg(only->names().constLast()));
        }
    } else if (parser.isSet(timeout)) {
        // timeout_ms holds the default 60000 for a station as well; what is refused is a timeout
        // asked for by name.
        return usage_error(options,
                           QStringLiteral("--timeout is for the one-shot run; a "
                                          "station waits until stopped"));
    }
    // These reach a run's command line because both parsers share the list. Without this loop they
    // would be parsed and then have no effect on the run.
    for (const QCommandLineOption *asked : { &since, &until, &by, &format, &html }) {
        if (parser.isSet(*asked))
            return usage_error(options,
                               QStringLiteral("--%1 is for report%2")
                                   .arg(asked->names().constFirst(),
                                        asked == &by || asked == &html
                                            ? QString()
                                            : QStringLiteral(", history or export")));
    }
    options.record_db = parser.value(record_db);
    if (parser.isSet(record_db) && !options.station)
        return usage_error(options,
                           QStringLiteral("--record-db needs --station (or report, history)"));
    // isSet() decides and not a non-empty value, so an empty URL is checked too instead of passing
    // as no database.
    if (parser.isSet(record_db)) {
        const QString problem = PgConnection::url_problem(options.record_db);
        if (!problem.isEmpty())
            return usage_error(options, problem);
    }
    // Filled in before the --csv check, so --station --csv needs no --record while a one-shot run
    // with --csv does.
    if (options.station && options.record_path.isEmpty())
        options.record_path = QStringLiteral("velkora-flash-records.jsonl");
    if (options.csv && options.record_path.isEmpty())
        return usage_error(options, QStringLiteral("--csv needs --record"));
    // The CSV file is named after the record file, which only makes sense for a file: beside
    // /dev/null it would be /dev/null.csv.
    const QFileInfo record_file(options.record_path);
    // A path that does not exist yet passes, since a first run has no record file.
    if (options.csv && record_file.exists() && !record_file.isFile())
        return usage_error(options,
                           QStringLiteral("--csv needs a record file that is a plain file, "
                                          "which %1 is not")
                               .arg(options.record_path));
    // The host name goes through the same check as a typed name, because either one ends up in the
    // records.
    options.station_name
        = parser.isSet(station_name) ? parser.value(station_name) : QSysInfo::machineHostName();
    if (options.station_name.trimmed().isEmpty() || has_control_character(options.station_name))
        return usage_error(options,
                           QStringLiteral("--station-name must be a printable, non-empty text"));
    // An empty name would otherwise read as not given: --image with an empty value would go on
    // with the embedded firmware instead of the image meant.
    for (const QCommandLineOption *named : { &slot_names, &image }) {
        if (parser.isSet(*named) && parser.value(*named).isEmpty())
            return usage_error(
                options, QStringLiteral("--%1 needs a file name").arg(named->names().constLast()));
    }
    options.slot_names_path = parser.value(slot_names);
    options.image_path = parser.value(image);
    options.image_sha256 = parser.value(image_sha256);
    // An empty image_path can only mean that --image is absent, as the loop above refused an empty
    // one.
    if (parser.isSet(image_sha256) && options.image_path.isEmpty())
        return usage_error(options, QStringLiteral("--image-sha256 needs --image"));
    // isSet() again, so an empty hash goes to the check too instead of counting as none given.
    if (parser.isSet(image_sha256) && !image_proof::is_sha256(options.image_sha256))
        return usage_error(options,
                           QStringLiteral("--image-sha256 wants 64 hex digits, not '%1'")
                               .arg(options.image_sha256));
    // Kept in records and CSV lines, which a control character would garble.
    for (const QCommandLineOption *given : { &operator_name, &work_order, &lot }) {
        const QString value = parser.value(*given);
        // A value left out is not checked and stays empty in the options. trimmed() serves the
        // test alone: a value of spaces is refused, but an accepted one is stored as typed, with
        // any spaces around it.
        if (parser.isSet(*given) && (value.trimmed().isEmpty() || has_control_character(value)))
            return usage_error(options,
                               QStringLiteral("--%1 must be a printable, non-empty text")
                                   .arg(given->names().constLast()));
    }
    options.operator_name = parser.value(operator_name);
    options.work_order = parser.value(work_order);
    options.lot = parser.value(lot);
    return options;
}
