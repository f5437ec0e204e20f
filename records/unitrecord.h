#pragma once
// What is kept of one served unit: one JSON line in the record file (and one CSV line).

#include "engine/outcome.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

struct UnitRecord {
    // The layout of a record; raised whenever a field is added or changes meaning.
    static constexpr int schema_version = 6;
    // Unique per record, made when the record is: a record sent or read twice is one record.
    QString record_id = new_record_id();
    static QString new_record_id();

    QDateTime start;
    QDateTime end;
    QString station;
    QString port_path;
    // The label of the port on the fixture (--slot-names), or the port path.
    QString slot;
    QString serial;
    // The unit's address on its bus when last seen: a new one at every plug-in; -1 unknown.
    int devnum = -1;
    // From the OTP record; -1 before the OTP was read.
    int otp_product_type = -1;
    QString otp_product;
    QString revision_before;
    QString revision_after;
    QString image_sha256;
    // The firmware revision of the image written (the embedded one, or --image's).
    QString image_revision;
    // What proved the image whole before it was written: "embedded", "dfuse" (its CRC),
    // "sha256-option" or "sha256-file" (a raw image's SHA-256 known beforehand).
    QString image_proof;
    // What served the unit, and for whom: velkora-flash's and dfu-util's versions, and the
    // operator, work order and lot given on the command line.
    QString tool_version;
    QString dfu_util_version;
    QString operator_name;
    QString work_order;
    QString lot;
    Outcome outcome = Outcome::device_error;
    // Why it failed, or what was done; empty for a plain success.
    QString reason;
    // The exit status the run gave, when not the one of the outcome (a reader that left); -1
    // for the outcome's.
    int exit_code = -1;
    // Which service of the unit at its plug-in this is: 1, then one more for each retry the
    // operator asked for without re-plugging it. Records of schema 4 and before are 1.
    int attempt = 1;
    int exit_status() const { return exit_code >= 0 ? exit_code : exit_code_of(outcome); }
    // Milliseconds in each phase that ran, summed over its runs (two identifications, say), by
    // the names of phase_names(); records before schema 6 have none.
    QMap<QString, qint64> phase_ms;
    // "identify", "write", "restart", "check" (the read-back and comparison), in their order.
    static const QStringList &phase_names();
    void add_phase_time(const QString &phase, qint64 ms) { phase_ms[phase] += qMax<qint64>(ms, 0); }

    qint64 duration_ms() const { return start.msecsTo(end); }
    // The operator's line: "PASS <slot> serial ...: ..." with the duration and the time of each
    // phase ("[total 7.4 s: write 5.3, restart 1.5, check 0.4]"); the slot is the
    // port's label, or its path. With record_error, the record could not be written yet:
    // "PASS, record waiting ..." and why.
    QString summary(const QString &record_error = QString()) const;
    // The same unit as told when its record could not be written and never will be (a one-shot
    // run ends with it): a failure, with why and what became of the unit itself.
    UnitRecord unrecorded(const QString &error) const;
    QJsonObject to_json() const;
    // Reads a record as to_json wrote it (any earlier schema version); fields it lacks keep
    // their defaults. False when it is not a record (no valid outcome).
    static bool from_json(const QJsonObject &object, UnitRecord *record);
    // The CSV columns, in the order of csv_header; new columns come last.
    QStringList csv_fields() const;
    static QStringList csv_header();
};

// One CSV line of the fields, quoted where needed, with its line feed.
QByteArray csv_line(const QStringList &fields);
