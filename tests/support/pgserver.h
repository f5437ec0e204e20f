#pragma once
// A PostgreSQL server of the test's own: Debian's server programs, a fresh cluster in a
// temporary directory, reached only on a Unix socket there (no TCP port). As root it runs as
// nobody, since the server refuses to run as root. It dies with the test process (a
// parent-death signal), so no server outlives a test, whatever becomes of it.
//
// Two roles: "fixture", the superuser the test asks through psql (trusted), and "station", the
// role the programs under test use, with a password from a password file.

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class PgServer {
public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    // Debian's server programs: the newest /usr/lib/postgresql/<version>/bin, else
    // pg_config --bindir; empty when neither holds initdb and postgres.
    static QString binDir();

    // The first start makes the cluster and the station role; a later one starts the same
    // cluster again. False with problem() saying why.
    bool start();
    // A fast shutdown: sessions are ended, the server is gone when this returns.
    bool stop();
    bool running() const { return m_server.state() != QProcess::NotRunning; }
    QString problem() const { return m_problem; }

    QString socketDir() const { return m_dir.path(); }
    // A password file (mode 0600) holding the station role's password, for PGPASSFILE.
    QString passFile() const { return m_dir.filePath(QStringLiteral("station.pgpass")); }
    static QString stationPassword() { return QStringLiteral("station-secret"); }
    // The URL by which the station role reaches a database of this server.
    QString url(const QString &database) const;

    // An empty database that the station role owns.
    bool createDatabase(const QString &name);
    // The rows of a query run as the superuser, columns joined by '|'; ok says whether psql
    // ran it.
    QStringList query(const QString &database, const QString &sql, bool *ok = nullptr);

private:
    // Runs one of the server's programs to its end (as the server's user); its exit code, or
    // -1 with problem() set.
    int runProgram(const QString &name, const QStringList &arguments, int timeout_ms = 60000);
    // The server's programs run through setpriv: as nobody when the test is root, and with a
    // parent-death signal in every case.
    QStringList asServerUser(const QString &program, const QStringList &arguments) const;
    bool initialise();
    bool waitUntilReady(int timeout_ms);

    QTemporaryDir m_dir;
    QProcess m_server;
    bool m_initialised = false;
    QString m_problem;
};
