/*
 * Carries records from enqueue through m_queue to inserts made by one background thread, which run
 * drives in rounds: connect if needed, compare the file until that has succeeded once, then send a
 * batch. m_mutex guards the queue, the status and the stop flags, while m_db and m_file_keys are
 * used by the thread alone, without the lock. A batch leaves the queue after send has succeeded,
 * so a failed round keeps its records and a later one repeats them. Callers construct, start,
 * enqueue and then finish, which sets the drain deadline that waits and statements heed.
 */
#include "records/recordsender.h"

#include "threads/handoverlocker.h"

#include "records/recordfile.h"
#include "records/recordschema.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>

namespace {

// Failed rounds in a row pause 1, 2, 4, 8 and 16 s, then 30 s, as 32 s would pass the limit.
constexpr int first_pause_ms = 1000;
constexpr int longest_pause_ms = 30000;
// Bounds for one connection attempt and one statement; the server's own statement timeout
// comes first.
constexpr int connect_ms = 10000;
constexpr int statement_ms = PgConnection::statement_timeout_ms + 5000;
// Ids asked about in one statement while comparing the record file with the database.
constexpr int ids_per_check = 1000;

// The namespace of ids made from a record's contents.
const QUuid contents_namespace(QStringLiteral("{5d0c5b8e-2f61-4f4e-9a43-1c7e8b7f0a52}"));

// The whole batch travels as one JSON array in $1. jsonb_to_recordset matches members by name, so
// the names listed here must equal the keys row_of writes; one that differs would arrive as null.
const QByteArray insert_rows = QByteArrayLiteral(
    "INSERT INTO velkora.units"
    " (record_id, serial, station, start_time, end_time, result, outcome, image_proof, record)"
    " SELECT record_id, serial, station, start_time, end_time, result, outcome, image_proof,"
    "  record"
    " FROM jsonb_to_recordset($1::jsonb) AS r(record_id uuid, serial text, station text,"
    "  start_time timestamptz, end_time timestamptz, result text, outcome text,"
    "  image_proof text, record jsonb)"
    " ON CONFLICT (record_id) DO NOTHING");

const QByteArray stored_ids = QByteArrayLiteral(
    "SELECT record_id::text FROM velkora.units WHERE record_id = ANY($1::uuid[])");

// A missing key or a value that is not text gives an empty string, which the table's NOT NULL text
// columns still accept.
QString text_of(const QJsonObject &record, const char *key)
{
    return record.value(QLatin1String(key)).toString();
}

// A time the server can read, or null; a record with another text in it is still stored.
QJsonValue time_of(const QJsonObject &record, const char *key)
{
    // Converting to UTC puts a Z at the end, so the server does not read the time in its session's
    // zone.
    const QDateTime time = QDateTime::fromString(text_of(record, key), Qt::ISODateWithMs);
    return time.isValid() ? QJsonValue(time.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

// The table's columns of one record, beside the record itself.
QJsonObject row_of(const QJsonObject &record)
{
    return {
        { QStringLiteral("record_id"),
          RecordSender::key_of(record).toString(QUuid::WithoutBraces) },
        { QStringLiteral("serial"), text_of(record, "serial") },
        { QStringLiteral("station"), text_of(record, "station") },
        { QStringLiteral("start_time"), time_of(record, "start") },
        { QStringLiteral("end_time"), time_of(record, "end") },
        { QStringLiteral("result"), text_of(record, "result") },
        { QStringLiteral("outcome"), text_of(record, "outcome") },
        // Null for a record older than the proof.
        { QStringLiteral("image_proof"), record.value(QStringLiteral("image_proof")) },
        { QStringLiteral("record"), record },
    };
}

QByteArray rows_parameter(const QList<QJsonObject> &records)
{
    QJsonArray rows;
    for (const QJsonObject &record : records)
        rows.append(row_of(record));
    return QJsonDocument(rows).toJson(QJsonDocument::Compact);
}

// A statement refused for what a record holds rather than for the connection or the server.
bool refused_as_data(const PgConnection::Result &result)
{
    // The first two characters of an SQLSTATE are its class: 22 is a data exception, such as 22P05
    // for a character the server cannot convert, and 23 a broken constraint. Anything else counts
    // as a failure worth trying again.
    return result.sqlstate.startsWith(QLatin1String("22"))
        || result.sqlstate.startsWith(QLatin1String("23"));
}

QString records_text(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(count);
}

} // namespace

int RecordSender::send_delay_ms = 0;

RecordSender::RecordSender(const QString &url, const QString &record_path, Notice notice)
    : m_url(url), m_record_path(record_path), m_notice(std::move(notice)), m_delay_ms(send_delay_ms)
{
}

// Does nothing more if finish already ran or start never did, as m_thread is then null; otherwise
// the thread ends without time to drain, before the members it uses are destroyed.
RecordSender::~RecordSender()
{
    finish(0);
}

QUuid RecordSender::key_of(const QJsonObject &record)
{
    const QUuid id(text_of(record, "record_id"));
    if (!id.isNull())
        return id;
    // A version 5 id is a hash of the namespace and the bytes given. QJsonObject keeps its keys
    // sorted, so equal contents give equal bytes; another namespace or JSON format would give old
    // records new keys and store them twice.
    return QUuid::createUuidV5(contents_namespace,
                               QJsonDocument(record).toJson(QJsonDocument::Compact));
}

void RecordSender::start()
{
    m_thread = QThread::create([this] { run(); });
    m_thread->start();
}

// The same delay applies to each record of a sender, so due times rise along the queue, which
// next_batch relies on.
void RecordSender::enqueue(const QJsonObject &record)
{
    HandoverLocker lock(&m_mutex);
    m_queue.append({ record, QDeadlineTimer(m_delay_ms) });
    m_status.waiting = int(m_queue.size());
    m_wake.wakeAll();
}

RecordSender::Status RecordSender::status() const
{
    HandoverLocker lock(&m_mutex);
    return m_status;
}

int RecordSender::finish(int drain_ms)
{
    if (!m_thread)
        return status().waiting;
    {
        // The flag and the deadline change under one lock, so the thread cannot see a stop while
        // the deadline is still the endless one. The wake ends a wait in pause or next_batch.
        HandoverLocker lock(&m_mutex);
        m_stopping = true;
        m_drain_deadline = QDeadlineTimer(drain_ms);
        m_wake.wakeAll();
    }
    // Every step of the thread gives up by the drain's deadline, within a tenth of a second.
    m_thread->wait();
    joined_thread(m_thread);
    delete m_thread;
    m_thread = nullptr;
    return status().waiting;
}

// With an empty queue a stop ends the loop at once; with records waiting it goes on until the
// drain deadline.
bool RecordSender::stopping_and_done() const
{
    HandoverLocker lock(&m_mutex);
    return m_stopping && (m_queue.isEmpty() || m_drain_deadline.hasExpired());
}

bool RecordSender::stopping() const
{
    HandoverLocker lock(&m_mutex);
    return m_stopping;
}

// Unlike stopping, this stays false during the drain, so sends from the queue may go on while the
// file comparison is already cut short.
bool RecordSender::give_up() const
{
    HandoverLocker lock(&m_mutex);
    return m_stopping && m_drain_deadline.hasExpired();
}

QDeadlineTimer RecordSender::deadline(int ms) const
{
    HandoverLocker lock(&m_mutex);
    const QDeadlineTimer own(ms);
    // With 500 ms of drain left, a 10 s connection attempt gets 500 ms. A stop that comes after
    // this call is caught by the give_up callback instead.
    return m_stopping && m_drain_deadline < own ? m_drain_deadline : own;
}

void RecordSender::pause(int ms)
{
    HandoverLocker lock(&m_mutex);
    // A stop ends the pause: what waits is tried once more at once.
    const QDeadlineTimer until(ms);
    // enqueue wakes the same condition, so the loop checks again and a new record does not shorten
    // the back-off.
    while (!m_stopping && !until.hasExpired())
        lock.wait(&m_wake, until);
}

void RecordSender::run()
{
    QStringList torn;
    QString error;
    RecordFile::for_each_record(
        m_record_path,
        [this](const QJsonObject &record) {
            // Keys alone are kept here; catch_up reads the file again for the records that turn
            // out to be missing.
            m_file_keys.append(key_of(record));
            return true;
        },
        &torn, &error);
    int pause_ms = first_pause_ms;
    while (!stopping_and_done()) {
        bool failed = false;
        if (!m_db.still_open()) {
            failed = !connect_database(&error);
            if (!failed)
                came_back();
        }
        // The file is compared while the station runs; a stop leaves it to the next start.
        if (!failed && !m_file_keys.isEmpty() && !stopping())
            failed = !catch_up(&error);
        if (!failed) {
            const QList<QJsonObject> batch = next_batch();
            failed = !batch.isEmpty()
                && !send(
                    batch, [this] { return give_up(); }, &error);
            if (!failed && !batch.isEmpty()) {
                HandoverLocker lock(&m_mutex);
                // The batch is still the front of the queue: enqueue appends at the back, and
                // removals happen on this thread.
                m_queue.erase(m_queue.begin(), m_queue.begin() + batch.size());
                m_status.waiting = int(m_queue.size());
                m_status.sent += batch.size();
            }
        }
        if (failed) {
            // Closing makes the next round connect afresh, which also checks the tables again.
            m_db.close();
            // A stop gives a database that is away one more try, not the whole drain; what is
            // left is told by whoever stops the sender.
            if (stopping())
                break;
            went_away(error);
            pause(pause_ms);
            pause_ms = qMin(2 * pause_ms, longest_pause_ms);
        } else {
            pause_ms = first_pause_ms;
        }
    }
    m_db.close();
}

// The tables are checked on each new connection, and one statement_ms deadline covers all the
// statements of that check together.
bool RecordSender::connect_database(QString *error)
{
    const auto giving_up = [this] { return give_up(); };
    return m_db.open(m_url, deadline(connect_ms), giving_up, error)
        && record_schema::ensure(m_db, deadline(statement_ms), giving_up, error);
}

// Works in two passes: ask which keys of the file are stored, then read the file again and send
// the rest. On failure m_file_keys stays filled, so a later round compares from the beginning and
// finds what was already sent.
bool RecordSender::catch_up(QString *error)
{
    QSet<QUuid> missing;
    // With 2500 keys the statements ask about 1000, 1000 and 500. Ids the server returns are
    // struck from asked, and what remains is missing.
    for (int first = 0; first < m_file_keys.size(); first += ids_per_check) {
        QStringList ids;
        QSet<QUuid> asked;
        for (int i = first; i < qMin(first + ids_per_check, int(m_file_keys.size())); ++i) {
            ids << m_file_keys.at(i).toString(QUuid::WithoutBraces);
            asked.insert(m_file_keys.at(i));
        }
        const PgConnection::Result stored
            = m_db.exec(stored_ids, { '{' + ids.join(QLatin1Char(',')).toLatin1() + '}' },
                        deadline(statement_ms), [this] { return stopping(); });
        if (!stored.ok) {
            *error = stored.error;
            return false;
        }
        for (const QStringList &row : stored.rows)
            asked.remove(QUuid(row.value(0)));
        missing.unite(asked);
    }
    QList<QJsonObject> batch;
    // Carries a failed send out of the walk through the file, whose own result is not looked at
    // here.
    bool sent = true;
    const auto flush = [&] {
        sent = send(
            batch, [this] { return stopping(); }, error);
        batch.clear();
        return sent;
    };
    if (!missing.isEmpty()) {
        qInfo().noquote() << "The record database lacks" << records_text(missing.size()) << "of"
                          << m_record_path << "- sending them";
        RecordFile::for_each_record(
            m_record_path,
            [&](const QJsonObject &record) {
                // remove succeeds once per key, so a record that stands twice in the file is sent
                // once.
                if (missing.remove(key_of(record)))
                    batch.append(record);
                // For 450 missing records this sends 200 and 200; the last 50 go out after the
                // walk.
                return batch.size() < batch_size || flush();
            },
            nullptr);
    }
    if (!sent || (!batch.isEmpty() && !flush()))
        return false;
    // The keys are copied before the list is cleared, because an empty list tells run that the
    // comparison is over while the queue must still be matched against them. A record added to the
    // file after its keys were read is not among them and stays queued.
    QSet<QUuid> in_file(m_file_keys.cbegin(), m_file_keys.cend());
    m_file_keys.clear();
    qInfo().noquote() << "The record database holds every record of" << m_record_path;
    // Records handed over meanwhile are in the file as well, and stored now.
    HandoverLocker lock(&m_mutex);
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [&](const Pending &pending) {
                                     return in_file.contains(key_of(pending.record));
                                 }),
                  m_queue.end());
    m_status.waiting = int(m_queue.size());
    m_status.file_checked = true;
    return true;
}

// Copies records without removing them; run does that once they are sent. An empty batch is normal
// and sends run round again, so an idle sender still looks at its connection about once a second.
QList<QJsonObject> RecordSender::next_batch()
{
    HandoverLocker lock(&m_mutex);
    if (m_queue.isEmpty() && !m_stopping)
        lock.wait(&m_wake, QDeadlineTimer(1000));
    QList<QJsonObject> batch;
    if (m_queue.isEmpty())
        return batch;
    const QDeadlineTimer due = m_queue.constFirst().due;
    if (!due.hasExpired() && !m_stopping) {
        // A record due in 3 s is waited for in steps of at most 1 s, and the early return is
        // harmless because due is tested again on the next call.
        lock.wait(&m_wake, qMin(due, QDeadlineTimer(1000)));
        return batch;
    }
    for (const Pending &pending : qAsConst(m_queue)) {
        // The first record not yet due ends the batch, as those behind it are due no earlier. A
        // stop overrides the due times.
        if (batch.size() == batch_size || (!pending.due.hasExpired() && !m_stopping))
            break;
        batch.append(pending.record);
    }
    return batch;
}

bool RecordSender::send(const QList<QJsonObject> &records, const PgConnection::GiveUp &giving_up,
                        QString *error)
{
    const PgConnection::Result result
        = m_db.exec(insert_rows, { rows_parameter(records) }, deadline(statement_ms), giving_up);
    if (result.ok)
        return true;
    if (!refused_as_data(result)) {
        *error = result.error;
        return false;
    }
    // One bad record makes the server refuse the whole statement. With one such record among 200,
    // each is then sent alone: 199 are stored and one is reported. If the connection fails midway
    // the batch is repeated, and the rows already stored are skipped by their key.
    if (records.size() > 1) {
        for (const QJsonObject &record : records) {
            if (!send({ record }, giving_up, error))
                return false;
        }
        return true;
    }
    qCritical().noquote() << "The record database refuses the record"
                          << key_of(records.constFirst()).toString(QUuid::WithoutBraces) << ":"
                          << result.error << "- it stays in the record file only";
    // Counts as success so that the caller drops the record instead of trying it without end.
    return true;
}

void RecordSender::went_away(const QString &error)
{
    QString told;
    {
        HandoverLocker lock(&m_mutex);
        m_status.connected = false;
        m_status.last_error = error;
        // The status gets the newest error on each failure, but the notice goes out just for the
        // first.
        if (m_away)
            return;
        m_away = true;
        told = QStringLiteral("record database %1 away: %2; %3 waiting, trying again")
                   .arg(m_url, error, records_text(m_queue.size()));
    }
    // Called after the lock is released, so that a handler may call status or enqueue without a
    // deadlock.
    m_notice(told);
}

void RecordSender::came_back()
{
    QString told;
    {
        HandoverLocker lock(&m_mutex);
        m_status.connected = true;
        // Not away means the first connection, or a dropped one that was restored at the first
        // try; neither is worth a notice.
        if (!m_away) {
            qInfo().noquote() << "Records also go to the record database" << m_url;
            return;
        }
        m_away = false;
        told = QStringLiteral("record database %1 back; %2 waiting are sent now")
                   .arg(m_url, records_text(m_queue.size()));
    }
    m_notice(told);
}

QString RecordSender::status_text(const Status &status)
{
    // Tested first because last_error keeps its text after the database is back.
    if (status.connected)
        return QStringLiteral("record database: connected, %1 stored, %2 waiting")
            .arg(status.sent)
            .arg(status.waiting);
    if (status.last_error.isEmpty())
        return QStringLiteral("record database: connecting, %1 waiting").arg(status.waiting);
    // The cause alone ("No such file or directory"): the whole message went to the error stream,
    // and the line must fit beside the table.
    const QString first_line = status.last_error.section(QLatin1Char('\n'), 0, 0);
    // Takes what follows the last colon and space: "connection failed: timeout" gives "timeout".
    // If nothing follows, the whole first line is shown.
    const QString cause = first_line.section(QStringLiteral(": "), -1).trimmed();
    return QStringLiteral("record database: away (%1), %2 waiting, retrying")
        .arg(cause.isEmpty() ? first_line : cause)
        .arg(status.waiting);
}
