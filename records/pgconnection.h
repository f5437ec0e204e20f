#pragma once
// One connection to a PostgreSQL server through libpq, used from one thread. Every wait is
// bounded: connecting and each statement end by their deadline or when the caller gives up,
// never in a blocking libpq call, so a server that vanishes without a word cannot hold the
// program.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

struct pg_conn;

class PgConnection {
public:
    // Asked every few tenths of a second while waiting for the server; true ends the wait.
    using GiveUp = std::function<bool()>;

    struct Result {
        bool ok = false;
        // The server's or libpq's message, on one line; empty when ok.
        QString error;
        // The five-character SQLSTATE of a server error, else empty.
        QString sqlstate;
        // Each row's columns as text (NULL as an empty string).
        QList<QStringList> rows;
    };

    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Connects to the URL (a connection URI; libpq takes the password from PGPASSWORD or the
    // password file), sets the session's statement timeout and switches to non-blocking I/O.
    bool open(const QString &url, const QDeadlineTimer &deadline, const GiveUp &give_up,
              QString *error);
    // A statement with text parameters ($1, $2, ...; a null QByteArray is NULL). A failure that
    // leaves the connection unusable (lost, or the deadline passed) closes it.
    Result exec(const QByteArray &sql, const QList<QByteArray> &parameters,
                const QDeadlineTimer &deadline, const GiveUp &give_up);
    // Reads what the server sent meanwhile, without waiting: false once it closed the
    // connection (a shutdown, a terminated session).
    bool still_open();
    bool is_open() const { return m_conn != nullptr; }
    void close();

    // Why the URL is not one velkora-flash takes: not a postgresql:// URI, not parsable, or it
    // carries a password. Empty when it is fine.
    static QString url_problem(const QString &url);
    // Whether this build reaches the record database at all (the Windows build does not).
    static bool in_this_build();

    // How long a statement may run on the server before it cancels it.
    static constexpr int statement_timeout_ms = 15000;

private:
    // Waits until the socket is ready for reading (or writing); false on the deadline or
    // when the caller gives up.
    bool wait_socket(bool for_write, const QDeadlineTimer &deadline, const GiveUp &give_up);
    QString connection_error() const;

    pg_conn *m_conn = nullptr;
};
