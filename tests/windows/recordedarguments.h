#pragma once
// What the stand-ins for other programs share: their arguments appended, one run to a line, to
// the file named in VELKORA_ARGS_FILE. Test-only.

#include <cstdio>
#include <cstdlib>

// False when there is no such file to append to.
inline bool record_arguments(int argc, char **argv)
{
    const char *path = std::getenv("VELKORA_ARGS_FILE");
    std::FILE *file = path ? std::fopen(path, "a") : nullptr;
    if (!file)
        return false;
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, i == 1 ? "%s" : " %s", argv[i]);
    std::fputc('\n', file);
    return std::fclose(file) == 0;
}
