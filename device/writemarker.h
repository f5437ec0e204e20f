#pragma once
// A note in the work area for each write to a unit's flash while it runs. A program killed or
// crashed during a write leaves it behind, and the next start (which removes the abandoned work
// area) tells of the unit: dfu-util may well have finished the write, but nothing checked it.

#include <QDateTime>
#include <QList>
#include <QString>

struct InterruptedWrite {
    QString serial;
    QString port_path;
    QDateTime started;
    qint64 pid = 0;

    // "the write of the unit with serial S at port P, started T, was interrupted ...", for
    // a person.
    QString text() const;
};

class WriteMarker {
public:
    // Notes the write in the work area (nothing without one).
    WriteMarker(const QString &serial, const QString &port_path);
    // The write has ended, however it ended: the note goes.
    ~WriteMarker();
    WriteMarker(const WriteMarker &) = delete;
    WriteMarker &operator=(const WriteMarker &) = delete;

    QString path() const { return m_path; }

private:
    QString m_path;
};

// The writes noted in a work area (of an ended process) and never ended.
QList<InterruptedWrite> interrupted_writes(const QString &work_area, qint64 pid);
