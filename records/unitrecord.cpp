#include "records/unitrecord.h"

#include <QUuid>

namespace {

QString time_text(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString seconds_text(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

QString UnitRecord::new_record_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QJsonObject UnitRecord::to_json() const
{
    return {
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
        { QStringLiteral("exit_code"), exit_code_of(outcome) },
        { QStringLiteral("reason"), reason },
        { QStringLiteral("duration_s"), double(duration_ms()) / 1000.0 },
        { QStringLiteral("slot"), slot },
        { QStringLiteral("tool_version"), tool_version },
        { QStringLiteral("dfu_util_version"), dfu_util_version },
        { QStringLiteral("image_revision"), image_revision },
        { QStringLiteral("operator"), operator_name },
        { QStringLiteral("work_order"), work_order },
        { QStringLiteral("lot"), lot },
    };
}

UnitRecord UnitRecord::unrecorded(const QString &error) const
{
    UnitRecord told = *this;
    told.outcome = Outcome::record_failed;
    told.reason = QStringLiteral("the record could not be written (%1); the unit itself: %2")
                      .arg(error,
                           reason.isEmpty() ? name_of(outcome)
                                            : name_of(outcome) + QStringLiteral(", ") + reason);
    return told;
}

QString UnitRecord::summary() const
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
    if (passed(outcome) && !reason.isEmpty())
        text += QStringLiteral(" (") + reason + QLatin1Char(')');
    return QStringLiteral("%1 %2 serial %3: %4 [%5 s]")
        .arg(result_text(outcome), slot.isEmpty() ? port_path : slot,
             serial.isEmpty() ? QStringLiteral("-") : serial, text, seconds_text(duration_ms()));
}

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
             QStringLiteral("work_order"),     QStringLiteral("lot") };
}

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
             QString::number(exit_code_of(outcome)),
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
             lot };
}

QByteArray csv_line(const QStringList &fields)
{
    QStringList quoted;
    for (QString field : fields) {
        // RFC 4180: a field with a separator, a quote or a line break is quoted, quotes doubled.
        if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"'))
            || field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r')))
            field = QLatin1Char('"') + field.replace(QLatin1Char('"'), QStringLiteral("\"\""))
                + QLatin1Char('"');
        quoted << field;
    }
    return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}
