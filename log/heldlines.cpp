#include "log/heldlines.h"

#include <QThread>
#include <QVector>

#include <atomic>
#include <mutex>

namespace {

struct Line {
    QtMsgType type;
    QString text;
    // What a message's context points to lives as long as the program: its source file, its
    // function and its category's name.
    const char *file;
    int line;
    const char *function;
    const char *category;
};

// One holder at a time: start-up's.
struct Held {
    std::mutex mutex;
    std::atomic<bool> holding { false };
    Qt::HANDLE holder = nullptr;
    QVector<Line> lines;
};

Held &held()
{
    static Held state;
    return state;
}

} // namespace

HeldLines::HeldLines()
{
    Held &state = held();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.holder = QThread::currentThreadId();
    state.holding = true;
}

HeldLines::~HeldLines()
{
    release();
}

void HeldLines::release()
{
    Held &state = held();
    QVector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.holding = false;
        lines.swap(state.lines);
    }
    for (const Line &line : lines) {
        const QMessageLogContext context(line.file, line.line, line.function, line.category);
        qt_message_output(line.type, context, line.text);
    }
}

bool HeldLines::keep(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Held &state = held();
    // A fatal message ends the program where it is logged.
    if (!state.holding || type == QtFatalMsg)
        return false;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.holding || QThread::currentThreadId() == state.holder)
        return false;
    state.lines.append(
        { type, text, context.file, context.line, context.function, context.category });
    return true;
}
