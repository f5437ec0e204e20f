#pragma once
// The record file: one JSON line per served unit, and on request a CSV file beside it. Each
// record is appended with a single write to a file opened for appending and flushed to disk
// before anything else happens, so a crash or power loss loses at most the record being
// written, and a record torn by one is cut off when the file is next opened.

#include "headless/unitrecord.h"

#include <QFile>
#include <QMutex>
#include <QString>

class RecordFile {
public:
    // FILE's name with ".csv" in place of its suffix (or added, if that would name FILE).
    static QString csv_path_for(const QString &path);

    // Creates the files if needed; false with the reason in error when one cannot be opened.
    bool open(const QString &path, bool with_csv, QString *error);
    bool isOpen() const { return m_json.isOpen(); }
    QString path() const { return m_json.fileName(); }
    QString csvPath() const { return m_csv.fileName(); }

    // Safe from several threads at once; false when a line could not be written whole.
    bool append(const UnitRecord &record);

private:
    static bool open_one(QFile &file, const QString &path, const QByteArray &header,
                         QString *error);
    static bool append_line(QFile &file, const QByteArray &line);

    QMutex m_mutex;
    QFile m_json;
    QFile m_csv;
};
