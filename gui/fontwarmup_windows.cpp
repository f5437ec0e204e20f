#include "gui/fontwarmup.h"

std::future<void> FontWarmUp::start()
{
    // The system's fonts are known to Windows itself: nothing to read ahead.
    return std::future<void>();
}
