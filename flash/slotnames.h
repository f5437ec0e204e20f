#pragma once
// The labels written on a station's fixture, by USB port path, read from a file of
// "PORT LABEL" lines: the operator reads "slot 3" where the tool says 1-2.3.

#include <QHash>
#include <QString>

class SlotNames {
public:
    // Reads the file; false with the reason (naming the file and the line) when it cannot be
    // read or a line is malformed.
    bool load(const QString &path, QString *error);
    // The same for the file's contents; the reason names the line.
    bool parse(const QByteArray &text, QString *error);
    // The label of the port, or the port path itself when the file names no label for it.
    QString label(const QString &port_path) const;
    // The port labelled so, or empty.
    QString port_of(const QString &label) const { return m_labels.key(label); }
    int size() const { return m_labels.size(); }

private:
    QHash<QString, QString> m_labels;
};
