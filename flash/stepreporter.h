#pragma once
// Tells the operator (or the script) on standard output what the run is doing: one plain line
// per step, or one JSON object per line. Units served in parallel report through one reporter.
// On a terminal it may also keep text in place below the lines (a live view or a progress line).

#include "engine/outcome.h"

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

    // Standard output is a terminal that a person reads: text may be kept in place on it.
    void set_terminal(bool terminal) { m_terminal = terminal; }
    bool terminal() const { return m_terminal; }
    enum class InPlace {
        // Lines printed go above it, and it is drawn again below them (a table).
        redrawn,
        // The next line printed ends it with a line feed: it stays as a line of the history
        // (a progress line, or a table's last look).
        kept,
    };
    // Replaces the text kept in place at the bottom of the terminal (empty: takes it away);
    // nothing unless on one.
    // Each of its lines is escaped as a plain line and cut short of the terminal's width (room
    // for an echoed "^C"), so that the cursor can go back over exactly these lines.
    void show_in_place(const QString &text, InPlace mode);

private:
    void print(const QString &step, const QString &message, const QJsonObject &fields);
    // With the lock held: writes and flushes, and tells when the reader has left.
    void write(const QByteArray &bytes);
    // With the lock held, before a line: the bytes that take the text in place off the screen
    // (redrawn after the line), or that end it (kept, and then forgotten).
    QByteArray leave_in_place();

    Style m_style;
    QMutex m_mutex;
    std::function<void()> m_reader_left_react;
    std::atomic<bool> m_reader_left { false };
    bool m_terminal = false;
    // What is in place now: its bytes, its number of lines and how it goes.
    QByteArray m_in_place;
    int m_in_place_lines = 0;
    InPlace m_in_place_mode = InPlace::redrawn;
};
