// Holds the file named by its first argument open for no one else, as a running program holds
// its own file, for as many seconds as its second argument says (at most 120). Test-only.

#include <cwchar>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    const long seconds = wcstol(argv[2], nullptr, 10);
    Sleep(DWORD(seconds > 0 && seconds <= 120 ? seconds : 120) * 1000);
    CloseHandle(file);
    return 0;
}
