#pragma once
// Tells the operator (or the script) on standard output what the run is doing: one plain line
// per step, or one JSON object per line. Units served in parallel report through one reporter.

#include "headless/outcome.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>

class StepReporter {
public:
    enum class Style {
        // Every step as a plain line (a one-shot run).
        steps,
        // Only outcomes and the station's own lines as plain lines (a station).
        outcomes,
        // Every step and every progress report as a JSON object.
        json,
    };

    explicit StepReporter(Style style) : m_style(style) { }

    // A step: the plain line, or a JSON object of "step", "time", the fields and "message".
    void step(const QString &step, const QString &message, const QJsonObject &fields = {});
    // Shown in every style: outcomes (step "result") and the station's own lines.
    void notice(const QString &step, const QString &message, const QJsonObject &fields);
    // How a run ended that served no unit (no device, several, no tool, ...); returns it.
    Outcome ended(Outcome outcome, const QString &reason);
    // Progress percentages appear in JSON only.
    void progress(const QJsonObject &fields);

    static QString now();

    // Called once, from whichever thread printed, when standard output's reader has left (a
    // closed pipe): the run then stops as after Ctrl+C, a write in progress finishing first.
    void on_reader_left(std::function<void()> react) { m_reader_left_react = std::move(react); }
    bool reader_left() const { return m_reader_left; }
    // A plain line as the terminal shows it: control characters escaped, so a serial number
    // the device reports cannot move the cursor or change colours.
    static QString plain(const QString &text);

private:
    void print(const QString &step, const QString &message, const QJsonObject &fields);

    Style m_style;
    QMutex m_mutex;
    std::function<void()> m_reader_left_react;
    std::atomic<bool> m_reader_left { false };
};
