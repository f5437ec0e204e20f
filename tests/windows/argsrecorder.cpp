// Stands in for bash.exe of Git for Windows: appends its arguments, one run to a line, to the
// file named in VELKORA_ARGS_FILE and exits 0 without output. Test-only.

#include "recordedarguments.h"

int main(int argc, char **argv)
{
    return record_arguments(argc, argv) ? 0 : 2;
}
