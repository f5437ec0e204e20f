#pragma once
// What the operator, or a test rig, tells a running station on standard input: one command per
// line ("retry SLOT", ...), or single keys on a terminal. Reading never blocks the event loop:
// the descriptor is watched and read without waiting, and a line is bounded. The end of input
// is no command. One source file per platform.

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class OperatorInput : public QObject {
    Q_OBJECT

public:
    enum class Mode {
        // Lines as a pipe or a terminal in its usual mode gives them.
        lines,
        // Each key at once, unechoed (the terminal's mode is restored when this ends).
        keys,
    };

    explicit OperatorInput(QObject *parent = nullptr);
    ~OperatorInput() override;

    // Starts reading standard input; false when it cannot be read here (closed, not a
    // descriptor to watch, or a terminal this process does not own in the foreground).
    bool start(Mode mode);

    // A longer line is dropped whole: no command is that long.
    static constexpr int max_line = 256;

signals:
    // A line without its line end, or, in keys mode, one key.
    void received(const QString &text);

private:
    void readable();
    void restore();

    Mode m_mode = Mode::lines;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_pending;
    bool m_dropping = false;
    // The terminal's settings before keys mode, and the descriptor's flags, to put back.
    QByteArray m_saved;
    int m_flags = -1;
};
