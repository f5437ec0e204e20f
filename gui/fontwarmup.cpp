#include "gui/fontwarmup.h"

#include <chrono>

FontWarmUp::FontWarmUp() : m_read(start()) { }

void FontWarmUp::wait()
{
    if (m_read.valid())
        m_read.wait_for(std::chrono::seconds(1));
}
