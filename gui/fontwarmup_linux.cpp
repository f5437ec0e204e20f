#include "gui/fontwarmup.h"

#include <fontconfig/fontconfig.h>

std::future<void> FontWarmUp::start()
{
    // Fontconfig keeps the configuration it reads first as its current one, which Qt's font
    // database then uses; a second reader meanwhile would only read it again.
    return std::async(std::launch::async, [] { FcInit(); });
}
