#pragma once
// The command line of velkora-flash.

#include <QDate>
#include <QString>
#include <QStringList>

struct FlashOptions {
    bool simulator = false;
    bool json = false;
    bool force = false;
    bool allow_downgrade = false;
    bool allow_incomparable = false;
    bool verbose = false;
    bool station = false;
    int timeout_ms = 60000;
    int slot_count = 4;
    QString record_path;
    bool csv = false;
    QString station_name;
    // The shared record database (a postgresql:// URL without a password), or empty.
    QString record_db;
    // report, export: from this day on and up to that one (each end open when invalid).
    QDate since;
    QDate until;
    // report: the grouping, in order, in the command line's words ("station", "work-order"
    // ...); only this station's units when station_filter is not empty (operator_name,
    // work_order and lot, when given, select as well).
    QStringList group_by;
    QString station_filter;
    // report, history: "text", "csv" or "json"; export: "csv" or "jsonl".
    QString format;
    // report: the yield page's file, or empty for the table on standard output.
    QString html_path;
    // history: the unit's serial number.
    QString serial;
    // The file of slot labels by port path; empty for none.
    QString slot_names_path;
    // A raw or DfuSe image to write instead of the embedded one; empty for the embedded one.
    QString image_path;
    // The raw image's SHA-256 (64 hex digits) known beforehand, or empty.
    QString image_sha256;
    // Written into every record.
    QString operator_name;
    QString work_order;
    QString lot;

    enum class Action { run, report, history, export_records, help, version, usage_error };
    Action action = Action::run;
    // For usage_error: what is wrong.
    QString error;
    // For help: the whole text, exit statuses included.
    QString help_text;
};

// arguments as QCoreApplication::arguments gives them, the program name first. The help text
// is made by QCommandLineParser, which needs the application object.
FlashOptions parse_flash_options(const QStringList &arguments);
