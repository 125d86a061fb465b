// Loading system and driver libraries from the system folder, Windows and POSIX forms.
#include "platform/SystemLibrary.h"

#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mz {
namespace {

bool IsBareName(const char* name)
{
    return name && name[0] != '\0' && !std::strchr(name, '/') && !std::strchr(name, '\\') &&
           !std::strchr(name, ':');
}

}  // namespace

#if defined(_WIN32)

void* LoadSystemLibrary(const char* name)
{
    if (!IsBareName(name)) return nullptr;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (length <= 0) return nullptr;
    std::wstring wide(size_t(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide.data(), length) != length)
        return nullptr;
    HMODULE module = GetModuleHandleW(wide.c_str());
    if (!module) module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return reinterpret_cast<void*>(module);
}

void* SystemLibrarySymbol(void* library, const char* name)
{
    if (!library || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

void* LoadSystemLibrary(const char* name)
{
    if (!IsBareName(name)) return nullptr;
    // The copy the process already has comes first, as on Windows; the loader's search path
    // finds the system's otherwise. Local binding keeps the library's symbols from resolving
    // another library's.
    if (void* loaded = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) return loaded;
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* SystemLibrarySymbol(void* library, const char* name)
{
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

#endif

}  // namespace mz
