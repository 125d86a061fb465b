// Shared-library loading, Windows and POSIX forms.
#include "platform/DynamicLibrary.h"

#include <utility>

#if defined(_WIN32)
#include <cwchar>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mz {
namespace {

#if defined(_WIN32)

void* OpenLibrary(const std::string& path, std::string& error)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), nullptr, 0);
    if (n <= 0) {
        error = "path is not valid UTF-8: " + path;
        return nullptr;
    }
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), wide.data(), n);
    // A full path: a bare name would make the loader search the system's folders, and the
    // altered search order below is only defined for full paths.
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    if (size == 0 || GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) == 0) {
        error = "cannot resolve the path " + path;
        return nullptr;
    }
    full.resize(wcslen(full.c_str()));
    // The library's own folder is searched for the libraries it depends on.
    HMODULE module = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = "cannot load " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

#else

void* OpenLibrary(const std::string& path, std::string& error)
{
    // A path without a slash would make the loader search the system's folders.
    const std::string local = path.find('/') == std::string::npos ? "./" + path : path;
    // Local binding keeps the library's symbols from resolving another library's.
    void* handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = why ? why : "cannot load " + path;
    }
    return handle;
}

void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }

void CloseLibrary(void* handle) { dlclose(handle); }

#endif

}  // namespace

DynamicLibrary::~DynamicLibrary() { Close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), keep_loaded_(other.keep_loaded_)
{
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        keep_loaded_ = other.keep_loaded_;
    }
    return *this;
}

DynamicLibrary DynamicLibrary::Open(const std::string& path, std::string& error, bool keep_loaded)
{
    DynamicLibrary library;
    library.handle_ = OpenLibrary(path, error);
    library.keep_loaded_ = keep_loaded;
    return library;
}

void* DynamicLibrary::Symbol(const char* name) const { return handle_ ? FindSymbol(handle_, name) : nullptr; }

void DynamicLibrary::Close()
{
    void* handle = std::exchange(handle_, nullptr);
    if (handle && !keep_loaded_) CloseLibrary(handle);
}

}  // namespace mz
