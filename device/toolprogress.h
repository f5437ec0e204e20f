#pragma once
// Reads the device tool's progress bars from its standard output as it arrives: each update
// starts with a carriage return, e.g. "\rDownload\t[=====      ]  20%        61440 bytes".

#include <QByteArray>
#include <QString>

#include <functional>

class ToolProgress {
public:
    // step is "Erase", "Download" or "Upload"; percent 0 to 100.
    using Report = std::function<void(const QString &step, int percent)>;

    explicit ToolProgress(Report report) : m_report(std::move(report)) { }
    void feed(const QByteArray &chunk);

private:
    void parse_segment();

    Report m_report;
    // The text since the last carriage return or line feed.
    QByteArray m_segment;
    QString m_last_step;
    int m_last_percent = -1;
};
