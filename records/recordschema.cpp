#include "records/recordschema.h"

#include <QDebug>

namespace {

// "velkora" in ASCII: the advisory lock that serialises the schema's creation.
const QByteArray schema_lock = QByteArrayLiteral("SELECT pg_advisory_xact_lock(33325563585196641)");

// The yield counts a unit that was already current as neither done nor failed, and one cut
// short by a stop as not failed. Days are those of the session's time zone (PGTZ).
const char *const layout[] = {
    "CREATE SCHEMA IF NOT EXISTS velkora",
    "CREATE TABLE IF NOT EXISTS velkora.schema_version (version integer NOT NULL)",
    "CREATE TABLE IF NOT EXISTS velkora.units ("
    " record_id uuid PRIMARY KEY,"
    " serial text NOT NULL,"
    " station text NOT NULL,"
    " start_time timestamptz,"
    " end_time timestamptz,"
    " result text NOT NULL,"
    " outcome text NOT NULL,"
    " record jsonb NOT NULL,"
    " received timestamptz NOT NULL DEFAULT clock_timestamp())",
    // Added by layout 2: a table made by layout 1 gains it, its rows keep a null.
    "ALTER TABLE velkora.units ADD COLUMN IF NOT EXISTS image_proof text",
    "CREATE INDEX IF NOT EXISTS units_by_serial ON velkora.units (serial, start_time)",
    "CREATE INDEX IF NOT EXISTS units_by_station ON velkora.units (station, end_time)",
    "CREATE INDEX IF NOT EXISTS units_by_end_time ON velkora.units (end_time)",
    "CREATE OR REPLACE VIEW velkora.daily_yield AS"
    " SELECT station, day, units, passed, already_current, failed, interrupted,"
    "  round(passed::numeric / nullif(passed + failed, 0), 4) AS yield"
    " FROM (SELECT station, end_time::date AS day, count(*) AS units,"
    "  count(*) FILTER (WHERE outcome = 'done') AS passed,"
    "  count(*) FILTER (WHERE outcome = 'already_current') AS already_current,"
    "  count(*) FILTER (WHERE result = 'FAIL' AND outcome <> 'interrupted') AS failed,"
    "  count(*) FILTER (WHERE outcome = 'interrupted') AS interrupted"
    "  FROM velkora.units GROUP BY 1, 2) AS counts",
    "DELETE FROM velkora.schema_version",
};

} // namespace

namespace record_schema {

bool ensure(PgConnection &connection, const QDeadlineTimer &deadline,
            const PgConnection::GiveUp &give_up, QString *error)
{
    const auto run = [&](const QByteArray &sql, const QList<QByteArray> &parameters = {}) {
        const PgConnection::Result result = connection.exec(sql, parameters, deadline, give_up);
        if (!result.ok) {
            *error = QStringLiteral("cannot prepare the record tables: %1").arg(result.error);
            // Whatever the transaction did is undone with the session.
            connection.close();
        }
        return result;
    };
    if (!run(QByteArrayLiteral("BEGIN")).ok || !run(schema_lock).ok)
        return false;
    // The version table is looked for first: a statement naming a missing table fails whole.
    const PgConnection::Result found
        = run(QByteArrayLiteral("SELECT to_regclass('velkora.schema_version') IS NOT NULL"));
    if (!found.ok)
        return false;
    PgConnection::Result held;
    if (found.rows.value(0).value(0) == QLatin1String("t")) {
        held = run(QByteArrayLiteral("SELECT max(version) FROM velkora.schema_version"));
        if (!held.ok)
            return false;
    }
    const int held_version = held.rows.value(0).value(0).toInt();
    if (held_version > version)
        qWarning().noquote() << "The record database's layout is version" << held_version
                             << "- newer than this program's" << version
                             << "; records are sent all the same";
    if (held_version < version) {
        qInfo().noquote() << "Creating the record tables (layout version" << version << ")";
        for (const char *statement : layout) {
            if (!run(QByteArray(statement)).ok)
                return false;
        }
        if (!run(QByteArrayLiteral("INSERT INTO velkora.schema_version VALUES ($1::integer)"),
                 { QByteArray::number(version) })
                 .ok)
            return false;
    }
    return run(QByteArrayLiteral("COMMIT")).ok;
}

bool exists(PgConnection &connection, const QDeadlineTimer &deadline, QString *error)
{
    const PgConnection::Result result = connection.exec(
        QByteArrayLiteral("SELECT to_regclass('velkora.units') IS NOT NULL"), {}, deadline, {});
    if (!result.ok)
        *error = result.error;
    return result.ok && result.rows.value(0).value(0) == QLatin1String("t");
}

} // namespace record_schema
