// A build without libpq (the Windows build): every use of the record database is refused with
// the same plain reason, before anything is touched. Records still go to their files.

#include "records/pgconnection.h"

namespace {

QString not_in_this_build()
{
    return QStringLiteral("the record database (--record-db, report, history) is not part of "
                          "this build; use the record file (--record), or velkora-flash on Linux");
}

} // namespace

PgConnection::~PgConnection() = default;

bool PgConnection::open(const QString &, const QDeadlineTimer &, const GiveUp &, QString *error)
{
    *error = not_in_this_build();
    return false;
}

PgConnection::Result PgConnection::exec(const QByteArray &, const QList<QByteArray> &,
                                        const QDeadlineTimer &, const GiveUp &)
{
    Result result;
    result.error = not_in_this_build();
    return result;
}

bool PgConnection::still_open()
{
    return false;
}

void PgConnection::close() { }

bool PgConnection::in_this_build()
{
    return false;
}

QString PgConnection::url_problem(const QString &)
{
    return not_in_this_build();
}

bool PgConnection::wait_socket(bool, const QDeadlineTimer &, const GiveUp &)
{
    return false;
}

QString PgConnection::connection_error() const
{
    return not_in_this_build();
}
