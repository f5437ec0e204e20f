// Under ThreadSanitizer, loads the suppressions for Qt's own synchronisation, which the tool
// cannot see, also when a test runs without tools/sanitize-tsan.sh, and announces Qt's
// hand-overs between threads before the test starts any. Compiled into every test program (an
// interface source of the support library): a definition inside the static library would never
// be linked, as nothing refers to it.

#include "threads/qthandover.h"

#ifdef VELKORA_TSAN_BUILD

extern "C" const char *__tsan_default_options()
{
    return "suppressions=" TEST_SOURCE_DIR "/tests/tsan.supp";
}

namespace {
const bool announced = [] {
    announce_qt_handovers();
    return true;
}();
} // namespace
#endif
