#pragma once
// Sends the station's records to the shared record database in the background, after each is
// in the local record file. One thread owns the one connection. While the database is away,
// records wait in memory and the sender tries again, 1 s doubling to 30 s apart; it says so
// once when the database goes away and once when it is back. At start it sends the records of
// the local file that the database lacks (a run killed before sending, or a database that was
// away when the last run stopped). Sending is idempotent: a record's id is the table's key, so
// a record sent twice is stored once.

#include "records/pgconnection.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVector>
#include <QWaitCondition>

#include <functional>

class QThread;

class RecordSender {
public:
    // What the sender is doing, for whoever shows it; a copy.
    struct Status {
        bool connected = false;
        // Records handed over in this run and not yet stored.
        int waiting = 0;
        // Whether the local file was compared with the database yet.
        bool file_checked = false;
        // Records taken off the queue: stored, found there already, or refused by the server.
        qint64 sent = 0;
        // Why the database was last away, or empty.
        QString last_error;
    };
    // Told once per change (away, back), from the sender's thread.
    using Notice = std::function<void(const QString &text)>;

    // url must pass PgConnection::url_problem. record_path is the local record file.
    RecordSender(const QString &url, const QString &record_path, Notice notice);
    ~RecordSender();
    RecordSender(const RecordSender &) = delete;
    RecordSender &operator=(const RecordSender &) = delete;

    void start();
    // Safe from any thread: the record as it stands in the record file.
    void enqueue(const QJsonObject &record);
    Status status() const;
    // The status as the operator reads it: "record database: connected, 12 stored, 0 waiting".
    static QString status_text(const Status &status);
    // Gives the sender up to drain_ms to store what waits (a database that is away gets one
    // more try), then ends its thread. Returns how many records of this run were not stored
    // (the next start sends them from the file).
    int finish(int drain_ms);

    // The key of a record in the database: its record_id, or for a record without a valid one
    // (written before records had ids) an id made from its contents, the same every time.
    static QUuid key_of(const QJsonObject &record);

    // Records per statement.
    static constexpr int batch_size = 200;
    // How long each record waits before it is sent: 0 but in a test build's run that asks for
    // more (flash/testhooks_on.cpp), so that a test can catch records waiting. Set before any
    // sender is made.
    static int send_delay_ms;

private:
    struct Pending {
        QJsonObject record;
        // Not sent before this (send_delay_ms).
        QDeadlineTimer due;
    };

    void run();
    bool connect_database(QString *error);
    // Compares the record file with the database and sends what it lacks; a stop ends it.
    bool catch_up(QString *error);
    // Takes up to batch_size records that are due, waiting up to a second for one.
    QList<QJsonObject> next_batch();
    // Stores the records; a record the server refuses as data (a value it cannot hold) is told
    // and passed over, so that it cannot hold up the others.
    bool send(const QList<QJsonObject> &records, const PgConnection::GiveUp &giving_up,
              QString *error);
    void went_away(const QString &error);
    void came_back();
    // Sleeps the back-off; a stop ends it.
    void pause(int ms);
    bool stopping() const;
    bool stopping_and_done() const;
    bool give_up() const;
    QDeadlineTimer deadline(int ms) const;

    const QString m_url;
    const QString m_record_path;
    const Notice m_notice;
    const int m_delay_ms;
    QThread *m_thread = nullptr;
    // Owned by the sender's thread.
    PgConnection m_db;
    QVector<QUuid> m_file_keys;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QList<Pending> m_queue;
    Status m_status;
    bool m_away = false;
    bool m_stopping = false;
    QDeadlineTimer m_drain_deadline { QDeadlineTimer::Forever };
};
