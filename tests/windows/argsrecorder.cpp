// Stands in for bash.exe of Git for Windows: appends its arguments, one run to a line, to the
// file named in VELKORA_ARGS_FILE and exits 0 without output. Test-only.

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const char *path = std::getenv("VELKORA_ARGS_FILE");
    std::FILE *file = path ? std::fopen(path, "a") : nullptr;
    if (!file)
        return 2;
    for (int i = 1; i < argc; ++i)
        std::fprintf(file, i == 1 ? "%s" : " %s", argv[i]);
    std::fputc('\n', file);
    std::fclose(file);
    return 0;
}
