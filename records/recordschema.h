#pragma once
// The record database's layout, which belongs to velkora-flash: the schema "velkora" with the
// units table (one row per record: indexed columns beside the whole record as jsonb, so that
// new record fields need no change here), the daily yield view and the layout's version.

#include "records/pgconnection.h"

namespace record_schema {

// Raised whenever the tables or the view change; the database keeps the version it holds.
constexpr int version = 2;

// Creates what is missing, in one transaction under an advisory lock, so that stations starting
// together neither fail nor create twice. False with the reason when it cannot; the connection
// is then closed.
bool ensure(PgConnection &connection, const QDeadlineTimer &deadline,
            const PgConnection::GiveUp &give_up, QString *error);

// Whether the units table exists (a database no station has written to yet has none).
bool exists(PgConnection &connection, const QDeadlineTimer &deadline, QString *error);

} // namespace record_schema
