#pragma once
// Lines logged by other threads while one thread holds them, kept and then logged in their order
// where the holding thread lets them out: start-up gets the device side ready on a thread of its
// own while it loads the fonts, and the lines of that work still come where they always came.

#include <QString>
#include <QtGlobal>

class HeldLines {
public:
    // From now on, every message of a thread other than this one is kept, not written.
    HeldLines();
    // Lets out whatever is still kept.
    ~HeldLines();
    HeldLines(const HeldLines &) = delete;
    HeldLines &operator=(const HeldLines &) = delete;

    // Writes the kept lines in their order, through the handler installed now, and keeps no
    // more.
    void release();

    // For the message handlers: true when the message is kept, to be written on release.
    static bool keep(QtMsgType type, const QMessageLogContext &context, const QString &text);
};
