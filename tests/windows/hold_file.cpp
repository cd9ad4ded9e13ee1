// A second process for the end-to-end tests: opens a file for reading and writing with the
// sharing it is given, says "held" on standard output, and keeps the file open for the
// given number of milliseconds.
//
//   hold_file NAME SHARING MILLISECONDS      SHARING: 0 none, r read, d delete, rd both
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4)
        return 2;
    DWORD sharing = 0;
    for (const wchar_t* c = argv[2]; *c != L'\0'; ++c)
        sharing |= *c == L'r' ? FILE_SHARE_READ : *c == L'd' ? FILE_SHARE_DELETE : 0;
    HANDLE file =
        CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    CloseHandle(file);
    return 0;
}
