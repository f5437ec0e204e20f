#pragma once
// The system's font configuration, read on a thread of its own from the start of the program,
// while the application object is built and the log opened, so that loading the window's fonts
// finds it read. On Linux reading it parses every configuration file and font cache, about as
// long as showing a bare window; Windows has nothing to read ahead.

#include <future>

class FontWarmUp {
public:
    FontWarmUp();
    // Returns once the configuration is read, at the latest after a second: the first font
    // loaded would read it anyway.
    void wait();

private:
    static std::future<void> start();

    std::future<void> m_read;
};
