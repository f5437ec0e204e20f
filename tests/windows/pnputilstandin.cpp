// Stands in for Windows' pnputil.exe: appends its arguments, one run to a line, to the file
// named in VELKORA_ARGS_FILE, and answers with the exit code on the first line of the file named
// in VELKORA_PNPUTIL_ANSWERS, which it takes off. An answer of 0 installs the driver: it writes
// "WinUSB" to the driver query's stand-in file (VELKORA_DRIVER_STANDIN) and lets the emulated
// bootloader be opened (VELKORA_PNPUTIL_GRANTS names its access file). Test-only.

#include "recordedarguments.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_file(const char *variable, const std::string &text)
{
    const char *path = std::getenv(variable);
    std::FILE *file = path ? std::fopen(path, "wb") : nullptr;
    if (!file)
        return false;
    std::fputs(text.c_str(), file);
    return std::fclose(file) == 0;
}

// The first line, taken off the file.
bool next_answer(int *code)
{
    const char *path = std::getenv("VELKORA_PNPUTIL_ANSWERS");
    std::FILE *file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    std::string text;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    const size_t end = text.find('\n');
    if (text.empty() || end == std::string::npos)
        return false;
    *code = std::atoi(text.substr(0, end).c_str());
    return write_file("VELKORA_PNPUTIL_ANSWERS", text.substr(end + 1));
}

} // namespace

int main(int argc, char **argv)
{
    if (!record_arguments(argc, argv))
        return 2;
    int code = 2;
    if (!next_answer(&code))
        return 2;
    if (code == 0
        && !(write_file("VELKORA_DRIVER_STANDIN", "WinUSB\n")
             && write_file("VELKORA_PNPUTIL_GRANTS", "allow\n")))
        return 2;
    return code;
}
