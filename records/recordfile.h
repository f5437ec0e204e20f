#pragma once
// The record file: one JSON line per served unit, and on request a CSV file beside it. Each
// record is appended with a single write to a file opened for appending and flushed to disk
// before anything else happens, so a crash or power loss loses at most the record being
// written. A record torn by one is cut off when the file is next opened; one torn while the
// file is open (a full disk) is removed again, and should that fail too, the next record still
// starts on a line of its own, so a torn line never swallows a whole one. The reader skips and
// names the lines that are not whole records, wherever they are.

#include "records/unitrecord.h"

#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

class RecordFile {
public:
    // FILE's name with ".csv" in place of its suffix (or added, if that would name FILE).
    static QString csv_path_for(const QString &path);

    // The whole records of a record file, in order. Each line that is not one JSON object
    // (a record torn by a crash or a full disk) is skipped and named in torn as "line N: text";
    // empty lines are not records and are passed over. error says why the file could not be
    // read, and is empty otherwise.
    static QList<QJsonObject> read_records(const QString &path, QStringList *torn,
                                           QString *error = nullptr);
    // The same, one record at a time, for files too large to hold at once: each is handed to
    // each(), which returns false to stop reading. False when the file could not be read (with
    // error) or each() stopped.
    static bool for_each_record(const QString &path,
                                const std::function<bool(const QJsonObject &)> &each,
                                QStringList *torn, QString *error = nullptr);

    // Creates the files if needed; false with the reason in error when one cannot be opened.
    bool open(const QString &path, bool with_csv, QString *error);
    bool isOpen() const { return m_json.isOpen(); }
    QString path() const { return m_json.fileName(); }
    QString csvPath() const { return m_csv.fileName(); }

    // Safe from several threads at once. True only when the record is whole in each file and
    // flushed to disk; on false, lastError says why, and the record is taken out of the files
    // again as far as they allow, so that no record stands in one and not in the other.
    bool append(const UnitRecord &record);
    QString lastError() const;
    // Called with each record as it stands in the file, right after an append wrote it whole:
    // the one place where records leave for elsewhere, in the file's order.
    void on_appended(std::function<void(const QJsonObject &)> listener);

    // The system calls the appends make, which tests replace to fail as a full or broken disk
    // would.
    struct SystemCalls {
        ssize_t (*write)(int fd, const void *data, size_t size);
        int (*fsync)(int fd);
    };
    static SystemCalls system_calls;

private:
    static bool open_one(QFile &file, const QString &path, const QByteArray &header,
                         QString *error);
    // What one append did to a file, so that it can be taken back.
    struct Appended {
        qint64 size_before = -1;
        qint64 bytes = 0;
    };
    static bool append_line(QFile &file, const QByteArray &line, Appended *written, QString *error);
    // Brings the file back to its size before the append, unless another writer has appended
    // since.
    static void take_back(QFile &file, const Appended &written);

    mutable QMutex m_mutex;
    QFile m_json;
    QFile m_csv;
    QString m_error;
    std::function<void(const QJsonObject &)> m_appended;
};
