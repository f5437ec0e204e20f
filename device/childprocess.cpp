#include "device/childprocess.h"

#include <QElapsedTimer>

namespace {

// How long one read waits, so that a cancel or the limit is seen soon.
constexpr int slice_ms = 20;

} // namespace

ChildProcess::Outcome ChildProcess::wait(int limit_ms, const CancelCheck &cancel,
                                         const Chunk &on_output)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!reap(false)) {
        // A child that has just ended is not cancelled.
        if (cancel && cancel()) {
            if (!reap(false))
                return Outcome::cancelled;
            break;
        }
        int slice = slice_ms;
        if (limit_ms >= 0) {
            const qint64 left = limit_ms - elapsed.elapsed();
            if (left <= 0)
                return Outcome::timed_out;
            slice = int(qMin<qint64>(slice, left));
        }
        read_available(slice, on_output);
    }
    // What the child wrote before it ended is in the pipes already.
    read_available(0, on_output);
    return Outcome::finished;
}
