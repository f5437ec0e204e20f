#include "records/pgconnection.h"

#include <QDebug>
#include <QVector>

#include <libpq-fe.h>

#include <cerrno>
#include <poll.h>

namespace {

// Slices of a wait, so that a caller's decision to give up is seen soon.
constexpr int wait_slice_ms = 100;

QString one_line(const char *text)
{
    return QString::fromUtf8(text).simplified();
}

// The server's notices ("relation already exists, skipping", ...) are for the log: libpq would
// print each one on standard error, between the operator's lines.
void log_notice(void *, const char *message)
{
    qInfo().noquote() << "Record database says:" << one_line(message);
}

} // namespace

PgConnection::~PgConnection()
{
    close();
}

void PgConnection::close()
{
    if (m_conn)
        PQfinish(m_conn);
    // Null marks a closed connection and makes a second close() harmless, as when exec() and then
    // open() both close.
    m_conn = nullptr;
}

QString PgConnection::connection_error() const
{
    const QString text = m_conn ? one_line(PQerrorMessage(m_conn)) : QString();
    return text.isEmpty() ? QStringLiteral("the connection was lost") : text;
}

bool PgConnection::in_this_build()
{
    return true;
}

QString PgConnection::url_problem(const QString &url)
{
    // libpq would also parse a keyword string such as host=dbhost, so the scheme is checked first.
    if (!url.startsWith(QLatin1String("postgresql://"))
        && !url.startsWith(QLatin1String("postgres://")))
        return QStringLiteral("the record database must be a URL beginning with postgresql:// "
                              "(such as postgresql://station@dbhost/velkora)");
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(url.toUtf8().constData(), &message);
    if (!options) {
        const QString reason = message ? one_line(message) : QStringLiteral("out of memory");
        PQfreemem(message);
        return QStringLiteral("the record database URL cannot be read: %1").arg(reason);
    }
    bool has_password = false;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        // Looking at the parsed options finds a password in the query part of the URL as well as
        // one before the host; val is null for whatever the URL leaves out.
        if (qstrcmp(option->keyword, "password") == 0 && option->val)
            has_password = true;
    }
    PQconninfoFree(options);
    if (has_password)
        return QStringLiteral(
            "the record database URL must not carry a password: put it in ~/.pgpass (mode 0600) "
            "or in the file PGPASSFILE names, or in PGPASSWORD");
    return QString();
}

bool PgConnection::wait_socket(bool for_write, const QDeadlineTimer &deadline,
                               const GiveUp &give_up)
{
    for (;;) {
        if (give_up && give_up())
            return false;
        // remainingTime() is 0 once the deadline has passed and -1 for one that never expires,
        // which then waits in full slices.
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        pollfd watched = { PQsocket(m_conn), short(for_write ? POLLOUT | POLLIN : POLLIN), 0 };
        // With no socket to poll, true sends the caller on to its next libpq call, which reports
        // the failure.
        if (watched.fd < 0)
            return true;
        // With 250 ms left the waits are at most 100, 100 and 50 ms, so the last one is cut to fit
        // the deadline.
        const int slice = left < 0 ? wait_slice_ms : int(qMin<qint64>(left, wait_slice_ms));
        const int ready = ::poll(&watched, 1, slice);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

bool PgConnection::open(const QString &url, const QDeadlineTimer &deadline, const GiveUp &give_up,
                        QString *error)
{
    close();
    const QByteArray dbname = url.toUtf8();
    // Before the URL, so that what it says wins. TCP keepalives and the user timeout notice a
    // server that went away without closing the connection.
    const char *keywords[] = { "fallback_application_name",
                               "client_encoding",
                               "keepalives",
                               "keepalives_idle",
                               "keepalives_interval",
                               "keepalives_count",
                               "tcp_user_timeout",
                               "dbname",
                               nullptr };
    // Matched to keywords by position: probes start after 10 idle seconds and repeat every 5,
    // while the user timeout is in milliseconds, so 20 seconds.
    const char *values[]
        = { "velkora-flash", "UTF8", "1", "10", "5", "3", "20000", dbname.constData(), nullptr };
    // The final 1 lets libpq expand dbname as a connection URI; with 0 the whole URL would be
    // taken for a database name.
    m_conn = PQconnectStartParams(keywords, values, 1);
    if (m_conn)
        PQsetNoticeProcessor(m_conn, log_notice, nullptr);
    if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD) {
        *error = m_conn ? connection_error() : QStringLiteral("out of memory");
        close();
        return false;
    }
    // libpq asks that a fresh connection be treated as if PQconnectPoll() had just returned
    // PGRES_POLLING_WRITING.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            *error = connection_error();
            close();
            return false;
        }
        if (!wait_socket(state == PGRES_POLLING_WRITING, deadline, give_up)) {
            *error = QStringLiteral("no connection within the time allowed");
            close();
            return false;
        }
        state = PQconnectPoll(m_conn);
    }
    PQsetnonblocking(m_conn, 1);
    const Result timeout = exec(QByteArrayLiteral("SELECT set_config('statement_timeout', $1, "
                                                  "false)"),
                                { QByteArray::number(statement_timeout_ms) }, deadline, give_up);
    if (!timeout.ok) {
        *error = timeout.error;
        close();
        return false;
    }
    return true;
}

PgConnection::Result PgConnection::exec(const QByteArray &sql, const QList<QByteArray> &parameters,
                                        const QDeadlineTimer &deadline, const GiveUp &give_up)
{
    Result result;
    if (!m_conn) {
        result.error = QStringLiteral("not connected");
        return result;
    }
    QVector<const char *> values;
    // These pointers borrow from parameters, which must stay alive until the send call returns. A
    // null array becomes SQL NULL, an empty one an empty string.
    for (const QByteArray &parameter : parameters)
        values << (parameter.isNull() ? nullptr : parameter.constData());
    if (PQsendQueryParams(m_conn, sql.constData(), int(values.size()), nullptr, values.constData(),
                          nullptr, nullptr, 0)
        != 1) {
        result.error = connection_error();
        if (PQstatus(m_conn) == CONNECTION_BAD)
            close();
        return result;
    }
    // A large statement leaves in several writes; the server may answer meanwhile.
    bool sent = true;
    // PQflush() gives 1 while data is still queued, 0 when all is sent and -1 on failure. Reading
    // along matters: a server blocked on sending its answer would stop taking our data.
    for (int flushed = PQflush(m_conn); sent && flushed != 0; flushed = PQflush(m_conn))
        sent = flushed > 0 && wait_socket(true, deadline, give_up) && PQconsumeInput(m_conn) == 1;
    bool answered = sent;
    for (;;) {
        // PQgetResult() blocks while PQisBusy() is true, so input is gathered first.
        while (answered && PQisBusy(m_conn))
            answered = wait_socket(false, deadline, give_up) && PQconsumeInput(m_conn) == 1;
        if (!answered)
            break;
        // Results are drawn until null, even after an error; libpq refuses a new statement on the
        // connection before that.
        PGresult *part = PQgetResult(m_conn);
        if (!part)
            break;
        const ExecStatusType status = PQresultStatus(part);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(part); ++row) {
                QStringList columns;
                for (int column = 0; column < PQnfields(part); ++column)
                    columns << QString::fromUtf8(PQgetvalue(part, row, column));
                result.rows << columns;
            }
        } else if (status != PGRES_COMMAND_OK && result.error.isEmpty()) {
            result.error = one_line(PQresultErrorMessage(part));
            result.sqlstate = QString::fromLatin1(PQresultErrorField(part, PG_DIAG_SQLSTATE));
        }
        PQclear(part);
    }
    if (!answered) {
        // The connection is in the middle of a statement: no use for anything else.
        result.error = deadline.hasExpired() ? QStringLiteral("no answer within the time allowed")
            : PQstatus(m_conn) == CONNECTION_BAD
            ? connection_error()
            : QStringLiteral("given up waiting for the answer");
        close();
        return result;
    }
    if (result.error.isEmpty() && PQstatus(m_conn) == CONNECTION_BAD)
        result.error = connection_error();
    if (PQstatus(m_conn) == CONNECTION_BAD)
        close();
    result.ok = result.error.isEmpty();
    return result;
}

bool PgConnection::still_open()
{
    if (!m_conn)
        return false;
    pollfd watched = { PQsocket(m_conn), POLLIN, 0 };
    // The zero timeout makes poll() look without waiting. A connection the server closed shows up
    // as readable, and PQconsumeInput() then fails.
    if (watched.fd >= 0 && ::poll(&watched, 1, 0) > 0 && PQconsumeInput(m_conn) != 1)
        close();
    else if (PQstatus(m_conn) == CONNECTION_BAD)
        close();
    return m_conn != nullptr;
}
