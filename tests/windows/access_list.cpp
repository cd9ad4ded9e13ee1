// A second program for the end-to-end tests: shows or sets a file's access list (its DACL),
// in the security descriptor string form.
//
//   access_list get NAME          prints the DACL, e.g. D:P(A;;FA;;;WD)
//   access_list set NAME STRING   sets the DACL of STRING (with its protection) as it is
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"get") == 0) {
        DWORD size = 0;
        GetFileSecurityW(argv[2], DACL_SECURITY_INFORMATION, nullptr, 0, &size);
        auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, size));
        LPWSTR text = nullptr;
        if (descriptor == nullptr ||
            !GetFileSecurityW(argv[2], DACL_SECURITY_INFORMATION, descriptor, size, &size) ||
            !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
            std::printf("error %lu\n", GetLastError());
            return 1;
        }
        std::printf("%ls\n", text);
        return 0;
    }
    if (argc == 4 && std::wcscmp(argv[1], L"set") == 0) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                argv[3], SDDL_REVISION_1, &descriptor, nullptr) ||
            !SetFileSecurityW(argv[2], DACL_SECURITY_INFORMATION, descriptor)) {
            std::printf("error %lu\n", GetLastError());
            return 1;
        }
        return 0;
    }
    return 2;
}
