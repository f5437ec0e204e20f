/*
 * Turns the result of one unit into a JSON record, a CSV row or a line for the operator, and reads
 * the JSON form back. Times and durations pass through the same small helpers: UTC with
 * milliseconds for times, seconds for durations held in milliseconds. to_json and from_json must
 * agree on key names, and csv_header and csv_fields on order, since nothing else ties them
 * together. csv_line then makes either list into bytes for a file.
 */
#include "records/unitrecord.h"

#include <QUuid>

namespace {

// An invalid time gives an empty string, which from_json reads back as an invalid time.
QString time_text(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// 1234 ms gives "1.234". QString::number ignores the locale, so the decimal sign is a point at
// each station and cannot be taken for a CSV separator.
QString seconds_text(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

QString tenths_text(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

// The outcome of a record's name; the outcomes are numbered from done to the last one.
Outcome outcome_named(const QString &name, bool *known)
{
    // Relies on the values running without a gap between these two. An outcome numbered outside
    // them would not be found, and from_json would refuse its records.
    for (int value = int(Outcome::done); value <= int(Outcome::downgrade_refused); ++value) {
        if (name_of(Outcome(value)) == name) {
            *known = true;
            return Outcome(value);
        }
    }
    *known = false;
    // Just fills the return value; the caller must look at known first.
    return Outcome::device_error;
}

} // namespace

// Sets the order of phases in the summary and which ones from_json accepts. to_json writes
// whatever phase_ms holds, so a phase missing from this list would be written but lost on reading.
const QStringList &UnitRecord::phase_names()
{
    static const QStringList names = { QStringLiteral("identify"), QStringLiteral("write"),
                                       QStringLiteral("restart"), QStringLiteral("check") };
    return names;
}

QString UnitRecord::new_record_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The database sender takes its columns from some of these keys, among them serial, start, end and
// outcome, so renaming one would leave its column empty or null. The order here has no effect, as
// QJsonObject sorts its keys.
QJsonObject UnitRecord::to_json() const
{
    QJsonObject phases;
    for (auto phase = phase_ms.cbegin(); phase != phase_ms.cend(); ++phase)
        phases.insert(phase.key(), double(phase.value()) / 1000.0);
    return {
        { QStringLiteral("phase_s"), phases },
        { QStringLiteral("schema_version"), schema_version },
        { QStringLiteral("record_id"), record_id },
        { QStringLiteral("start"), time_text(start) },
        { QStringLiteral("end"), time_text(end) },
        { QStringLiteral("station"), station },
        { QStringLiteral("port"), port_path },
        { QStringLiteral("serial"), serial },
        { QStringLiteral("otp_product_type"), otp_product_type },
        { QStringLiteral("otp_product"), otp_product },
        { QStringLiteral("revision_before"), revision_before },
        { QStringLiteral("revision_after"), revision_after },
        { QStringLiteral("image_sha256"), image_sha256 },
        { QStringLiteral("result"), result_text(outcome) },
        { QStringLiteral("outcome"), name_of(outcome) },
        { QStringLiteral("exit_code"), exit_status() },
        { QStringLiteral("reason"), reason },
        { QStringLiteral("duration_s"), double(duration_ms()) / 1000.0 },
        { QStringLiteral("slot"), slot },
        { QStringLiteral("tool_version"), tool_version },
        { QStringLiteral("dfu_util_version"), dfu_util_version },
        { QStringLiteral("image_revision"), image_revision },
        { QStringLiteral("operator"), operator_name },
        { QStringLiteral("work_order"), work_order },
        { QStringLiteral("lot"), lot },
        { QStringLiteral("image_proof"), image_proof },
        { QStringLiteral("devnum"), devnum },
        { QStringLiteral("attempt"), attempt },
    };
}

// An unknown outcome returns false before anything in record is changed. Other missing or mistyped
// values do not fail: texts become empty and numbers take the default given. The stored result,
// duration_s and schema_version are not read.
bool UnitRecord::from_json(const QJsonObject &object, UnitRecord *record)
{
    const auto text
        = [&object](const char *key) { return object.value(QLatin1String(key)).toString(); };
    bool known = false;
    const Outcome outcome = outcome_named(text("outcome"), &known);
    if (!known)
        return false;
    record->outcome = outcome;
    record->record_id = text("record_id");
    record->start = QDateTime::fromString(text("start"), Qt::ISODateWithMs);
    record->end = QDateTime::fromString(text("end"), Qt::ISODateWithMs);
    record->station = text("station");
    record->port_path = text("port");
    record->slot = text("slot");
    record->serial = text("serial");
    record->devnum = object.value(QStringLiteral("devnum")).toInt(-1);
    // A missing attempt becomes 1, and so does a stored 0 or a negative number.
    record->attempt = qMax(1, object.value(QStringLiteral("attempt")).toInt(1));
    record->otp_product_type = object.value(QStringLiteral("otp_product_type")).toInt(-1);
    record->otp_product = text("otp_product");
    record->revision_before = text("revision_before");
    record->revision_after = text("revision_after");
    record->image_sha256 = text("image_sha256");
    record->image_revision = text("image_revision");
    record->image_proof = text("image_proof");
    record->tool_version = text("tool_version");
    record->dfu_util_version = text("dfu_util_version");
    record->operator_name = text("operator");
    record->work_order = text("work_order");
    record->lot = text("lot");
    record->reason = text("reason");
    const QJsonObject phases = object.value(QStringLiteral("phase_s")).toObject();
    // Cleared first so that phases from an earlier use of record do not remain. A phase without a
    // number stays out of the map rather than counting as 0.
    record->phase_ms.clear();
    for (const QString &phase : phase_names()) {
        if (phases.value(phase).isDouble())
            record->phase_ms.insert(phase, qRound64(phases.value(phase).toDouble() * 1000.0));
    }
    const int code = object.value(QStringLiteral("exit_code")).toInt(-1);
    // -1 stands for a code that adds nothing to the outcome. If the outcome's own code were 3, a
    // stored 3 would become -1 and a stored 5 would stay 5; a missing code is -1 as well.
    record->exit_code = code == exit_code_of(outcome) ? -1 : code;
    return true;
}

// Returns a changed copy and leaves this record as it was. The new reason is built from this
// object's outcome and reason, as the copy's outcome is already overwritten.
UnitRecord UnitRecord::unrecorded(const QString &error) const
{
    UnitRecord told = *this;
    told.outcome = Outcome::record_failed;
    // Both texts go into one arg call, which fills the places in a single pass, so a percent sign
    // with a digit in the error is not taken for a place.
    told.reason = QStringLiteral("the record could not be written (%1); the unit itself: %2")
                      .arg(error,
                           reason.isEmpty() ? name_of(outcome)
                                            : name_of(outcome) + QStringLiteral(", ") + reason);
    return told;
}

// Builds "result place serial: text [times]". A record_error adds that the record waits but leaves
// the unit's own result standing, unlike unrecorded, which replaces the outcome.
QString UnitRecord::summary(const QString &record_error) const
{
    QString text;
    if (outcome == Outcome::done)
        text = QStringLiteral("%1 %2 -> %3, written and read back equal")
                   .arg(otp_product, revision_before, revision_after);
    else if (outcome == Outcome::already_current)
        text = QStringLiteral("%1 %2 already current, read back equal, nothing written")
                   .arg(otp_product, revision_after);
    else
        text = name_of(outcome) + QStringLiteral(": ") + reason;
    // For a failure the reason is already in the text, so it is added here just for a unit that
    // passed.
    if (passed(outcome) && !reason.isEmpty())
        text += QStringLiteral(" (") + reason + QLatin1Char(')');
    QString result = result_text(outcome);
    if (!record_error.isEmpty()) {
        result += QStringLiteral(", record waiting");
        text += QStringLiteral("; its record waits: ") + record_error;
    }
    QStringList phases;
    // Walks the fixed list instead of the map, so phases appear in working order and those not
    // measured are left out. Each is rounded to a tenth by itself, so they need not add up to the
    // total.
    for (const QString &phase : phase_names()) {
        if (phase_ms.contains(phase))
            phases << phase + QLatin1Char(' ') + tenths_text(phase_ms.value(phase));
    }
    const QString times = QStringLiteral("total %1 s").arg(tenths_text(duration_ms()))
        + (phases.isEmpty() ? QString() : QStringLiteral(": ") + phases.join(QStringLiteral(", ")));
    // The place is the slot if it has a name, else the port path, else a fixed text.
    return QStringLiteral("%1 %2 serial %3: %4 [%5]")
        .arg(result,
             !slot.isEmpty()            ? slot
                 : !port_path.isEmpty() ? port_path
                                        : QStringLiteral("(port unknown)"),
             serial.isEmpty() ? QStringLiteral("-") : serial, text, times);
}

// The 27 names match csv_fields by position; a column added to one must go to the same place in
// the other. Phase times have no column.
QStringList UnitRecord::csv_header()
{
    return { QStringLiteral("start"),          QStringLiteral("end"),
             QStringLiteral("station"),        QStringLiteral("port"),
             QStringLiteral("serial"),         QStringLiteral("otp_product_type"),
             QStringLiteral("otp_product"),    QStringLiteral("revision_before"),
             QStringLiteral("revision_after"), QStringLiteral("image_sha256"),
             QStringLiteral("result"),         QStringLiteral("outcome"),
             QStringLiteral("exit_code"),      QStringLiteral("reason"),
             QStringLiteral("duration_s"),     QStringLiteral("schema_version"),
             QStringLiteral("record_id"),      QStringLiteral("slot"),
             QStringLiteral("tool_version"),   QStringLiteral("dfu_util_version"),
             QStringLiteral("image_revision"), QStringLiteral("operator"),
             QStringLiteral("work_order"),     QStringLiteral("lot"),
             QStringLiteral("image_proof"),    QStringLiteral("devnum"),
             QStringLiteral("attempt") };
}

// Values are raw here; quoting is left to csv_line, so a reason with commas or line breaks may
// pass through as it is.
QStringList UnitRecord::csv_fields() const
{
    return { time_text(start),
             time_text(end),
             station,
             port_path,
             serial,
             QString::number(otp_product_type),
             otp_product,
             revision_before,
             revision_after,
             image_sha256,
             result_text(outcome),
             name_of(outcome),
             QString::number(exit_status()),
             reason,
             seconds_text(duration_ms()),
             QString::number(schema_version),
             record_id,
             slot,
             tool_version,
             dfu_util_version,
             image_revision,
             operator_name,
             work_order,
             lot,
             image_proof,
             QString::number(devnum),
             QString::number(attempt) };
}

QByteArray csv_line(const QStringList &fields)
{
    QStringList quoted;
    // Each field is a copy because replace changes it in place. The text say "hi", then leave
    // becomes "say ""hi"", then leave", while a plain or empty field goes out unchanged.
    for (QString field : fields) {
        // RFC 4180: a field with a separator, a quote or a line break is quoted, quotes doubled.
        if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"'))
            || field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r')))
            field = QLatin1Char('"') + field.replace(QLatin1Char('"'), QStringLiteral("\"\""))
                + QLatin1Char('"');
        quoted << field;
    }
    // The line end is part of the result, so rows can be written one after another with nothing
    // between them.
    return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}
