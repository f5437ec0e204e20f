#pragma once
// Under ThreadSanitizer, loads the suppressions for Qt's own synchronisation, which the tool
// cannot see. Include in one file of a test program only.

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options()
{
    return "suppressions=" TEST_SOURCE_DIR "/tests/tsan.supp";
}
#endif
