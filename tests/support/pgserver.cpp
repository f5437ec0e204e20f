/*
 * Runs a private PostgreSQL cluster in a temporary directory, from initdb to shutdown. start()
 * creates the cluster once through initialise(), launches postgres, polls until it accepts
 * connections and, the first time, adds the station role. Once the server is up, createDatabase()
 * and query() reach it through psql as the superuser. Failures leave their text in m_problem,
 * which a later success does not clear.
 */
#include "support/pgserver.h"

#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace {

bool is_root()
{
    return ::geteuid() == 0;
}

bool has_server_programs(const QString &dir)
{
    return !dir.isEmpty() && QFile::exists(dir + QStringLiteral("/postgres"))
        && QFile::exists(dir + QStringLiteral("/initdb"));
}

// As root, the server's files belong to nobody, who runs it.
bool give_to_server_user(const QString &path)
{
    // Without root the test user already owns the files and also runs the server.
    if (!is_root())
        return true;
    const passwd *nobody = ::getpwnam("nobody");
    // getpwnam() returns null when the system has no such user, which counts as failure.
    return nobody
        && ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

} // namespace

PgServer::PgServer() : m_dir(QStringLiteral("/tmp/velkora-pg-XXXXXX")) { }

PgServer::~PgServer()
{
    // The server has to be gone before m_dir's destructor removes the directory with its cluster
    // and socket.
    stop();
}

QString PgServer::binDir()
{
    QStringList versions
        = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, newest first: 15 comes before 9.6, while a string order would put 9.6
    // first. A name that is no number counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return a.toDouble() > b.toDouble(); });
    for (const QString &version : versions) {
        const QString dir = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        // A version's directory may lack the server programs, for instance with only the client
        // installed, so the search goes on to the next older one.
        if (has_server_programs(dir))
            return dir;
    }
    QProcess config;
    config.start(QStringLiteral("pg_config"), { QStringLiteral("--bindir") });
    // False as well when pg_config is not installed, which leads to the empty result.
    if (config.waitForFinished(10000)) {
        const QString dir = QString::fromLocal8Bit(config.readAllStandardOutput()).trimmed();
        if (has_server_programs(dir))
            return dir;
    }
    return QString();
}

QStringList PgServer::asServerUser(const QString &program, const QStringList &arguments) const
{
    QStringList command = { QStringLiteral("--pdeathsig"), QStringLiteral("INT") };
    if (is_root())
        command << QStringLiteral("--reuid=nobody") << QStringLiteral("--regid=nogroup")
                << QStringLiteral("--clear-groups");
    // The "--" ends setpriv's own options, so that those of the program, such as -D, are not taken
    // for them.
    return command << QStringLiteral("--") << binDir() + QLatin1Char('/') + program << arguments;
}

// A program that fails by itself returns its own nonzero code, also with m_problem set, so callers
// compare with 0 rather than with -1. Both output channels are merged so that the problem text
// holds the error messages too.
int PgServer::runProgram(const QString &name, const QStringList &arguments, int timeout_ms)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    process.start(QStringLiteral("setpriv"), asServerUser(name, arguments));
    // Covers a program that could not be started, timed out or crashed; the kill and second wait
    // leave no process behind before the output is read.
    if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(5000);
        m_problem = QStringLiteral("%1 did not end normally: %2")
                        .arg(name, QString::fromLocal8Bit(process.readAll()));
        return -1;
    }
    if (process.exitCode() != 0)
        m_problem = QStringLiteral("%1 ended with %2: %3")
                        .arg(name)
                        .arg(process.exitCode())
                        .arg(QString::fromLocal8Bit(process.readAll()));
    return process.exitCode();
}

bool PgServer::initialise()
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // Must come before initdb, which runs as the server's user and creates the data directory
    // inside this one.
    if (!give_to_server_user(m_dir.path())) {
        m_problem = QStringLiteral("cannot give %1 to nobody").arg(m_dir.path());
        return false;
    }
    if (runProgram(QStringLiteral("initdb"),
                   { QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("fixture"),
                     QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                     QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                     QStringLiteral("--no-sync"), QStringLiteral("--no-instructions") })
        != 0)
        return false;
    // The superuser is trusted; every other role needs its password.
    const QString hba = data + QStringLiteral("/pg_hba.conf");
    // PostgreSQL applies the first line that matches, so the fixture line must stand before the
    // one for all roles. Written as root, the file would belong to root, hence the change of
    // owner.
    if (!write_file(hba, "local all fixture trust\nlocal all all scram-sha-256\n")
        || !give_to_server_user(hba)) {
        m_problem = QStringLiteral("cannot write %1").arg(hba);
        return false;
    }
    // The fields are host, port, database, user and password; the asterisks match any host, port
    // and database.
    const QByteArray password_line = "*:*:*:station:" + stationPassword().toUtf8() + '\n';
    // libpq ignores a password file that group or others can access, so the permissions are part
    // of the setup.
    if (!write_file(passFile(), password_line)
        || !QFile::setPermissions(passFile(), QFile::ReadOwner | QFile::WriteOwner)) {
        m_problem = QStringLiteral("cannot write %1").arg(passFile());
        return false;
    }
    m_initialised = true;
    return true;
}

bool PgServer::start()
{
    // Read before initialise() sets m_initialised, because the role is created further down, once
    // the server runs.
    const bool first = !m_initialised;
    if (!m_dir.isValid()) {
        m_problem = QStringLiteral("no temporary directory for the server");
        return false;
    }
    if (binDir().isEmpty()) {
        m_problem = QStringLiteral("PostgreSQL's server programs (initdb, postgres) are missing: "
                                   "install Debian's postgresql package (scripts/setup.sh does)");
        return false;
    }
    // Starting a running server again changes nothing and succeeds.
    if (running())
        return true;
    if (first && !initialise())
        return false;
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier starts, so the problem text below can include it too.
    m_server.setStandardOutputFile(m_dir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    // The empty listen_addresses turns TCP off and -k puts the socket in the temporary directory.
    // Switching off fsync, synchronous_commit and full_page_writes gives up crash safety for
    // speed, which suits a cluster that is thrown away.
    m_server.start(QStringLiteral("setpriv"),
                   asServerUser(QStringLiteral("postgres"),
                                { QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
                                  QStringLiteral("-k"), m_dir.path(), QStringLiteral("-c"),
                                  QStringLiteral("listen_addresses="), QStringLiteral("-c"),
                                  QStringLiteral("fsync=off"), QStringLiteral("-c"),
                                  QStringLiteral("synchronous_commit=off"), QStringLiteral("-c"),
                                  QStringLiteral("full_page_writes=off") }));
    // waitForStarted() only shows that setpriv was launched; whether postgres accepts connections
    // is found by polling.
    if (!m_server.waitForStarted(10000) || !waitUntilReady(30000)) {
        m_problem = QStringLiteral("the server did not start: %1")
                        .arg(QString::fromLocal8Bit(
                            read_file(m_dir.filePath(QStringLiteral("server.log")))));
        stop();
        return false;
    }
    bool ok = true;
    if (first)
        query(QStringLiteral("postgres"),
              QStringLiteral("CREATE ROLE station LOGIN PASSWORD '%1'").arg(stationPassword()),
              &ok);
    return ok;
}

bool PgServer::waitUntilReady(int timeout_ms)
{
    // Only the 50 ms pauses are counted, so 30000 allows up to 600 probes, and the time the probes
    // take comes on top.
    for (int waited = 0; waited < timeout_ms && running(); waited += 50) {
        QProcess ready;
        ready.start(binDir() + QStringLiteral("/pg_isready"),
                    { QStringLiteral("-q"), QStringLiteral("-h"), m_dir.path(),
                      QStringLiteral("-U"), QStringLiteral("fixture"), QStringLiteral("-d"),
                      QStringLiteral("postgres") });
        if (ready.waitForFinished(5000) && ready.exitStatus() == QProcess::NormalExit
            && ready.exitCode() == 0)
            return true;
        QThread::msleep(50);
    }
    return false;
}

// setpriv replaces itself with postgres, so the process id is the server's own. SIGINT asks
// PostgreSQL for a fast shutdown, whereas SIGTERM would wait for clients to disconnect. False
// means the server had to be killed after 30 seconds.
bool PgServer::stop()
{
    if (!running())
        return true;
    ::kill(pid_t(m_server.processId()), SIGINT);
    if (m_server.waitForFinished(30000))
        return true;
    m_server.kill();
    m_server.waitForFinished(5000);
    return false;
}

QString PgServer::url(const QString &database) const
{
    return QStringLiteral("postgresql:///%1?host=%2&user=station").arg(database, m_dir.path());
}

bool PgServer::createDatabase(const QString &name)
{
    bool ok = false;
    // The name is placed between double quotes, which keeps its upper and lower case, so it must
    // not contain a double quote itself.
    query(QStringLiteral("postgres"),
          QStringLiteral("CREATE DATABASE \"%1\" OWNER station").arg(name), &ok);
    return ok;
}

QStringList PgServer::query(const QString &database, const QString &sql, bool *ok)
{
    QProcess psql;
    // -X skips the user's psqlrc, and -q, -A and -t leave bare rows, so two columns 1 and abc
    // arrive as "1|abc".
    psql.start(binDir() + QStringLiteral("/psql"),
               { QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                 QStringLiteral("-t"), QStringLiteral("-F"), QStringLiteral("|"),
                 QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"),
                 m_dir.path(), QStringLiteral("-U"), QStringLiteral("fixture"),
                 QStringLiteral("-d"), database, QStringLiteral("-c"), sql });
    const bool ran = psql.waitForFinished(30000) && psql.exitStatus() == QProcess::NormalExit
        && psql.exitCode() == 0;
    if (!ran)
        m_problem
            = QStringLiteral("psql: %1").arg(QString::fromLocal8Bit(psql.readAllStandardError()));
    if (ok)
        *ok = ran;
    // Empty lines are dropped, so a row whose single column is empty or null does not appear, and
    // a value with a line break yields several entries.
    return QString::fromUtf8(psql.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
