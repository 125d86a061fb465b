// The loaded module holding a code address, Windows and POSIX forms.
#include "platform/CodeModule.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mz {
namespace {

// Keeps what follows the last slash of either kind, so "C:\Host\app.exe" gives "app.exe". A path
// without one comes back whole.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

#if defined(_WIN32)

std::string CodeModuleName(const void* address)
{
    // A null address would name the program itself.
    HMODULE module = nullptr;
    // The first flag makes the call read its second argument as an address, hence the cast; the
    // second takes no reference, so no FreeLibrary is owed.
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return "";
    wchar_t wide[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, wide, MAX_PATH);
    // A result equal to MAX_PATH means the path was cut short, so its last part could be wrong.
    if (n == 0 || n >= MAX_PATH) return "";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, int(n), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "";
    std::string path(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, int(n), path.data(), bytes, nullptr, nullptr);
    return BaseName(path);
}

#else

std::string CodeModuleName(const void* address)
{
    Dl_info info{};
    // dladdr returns 0 on failure, unlike most POSIX calls.
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return "";
    return BaseName(info.dli_fname);
}

#endif

}  // namespace mz
