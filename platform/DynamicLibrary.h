// Loading a shared library by path and finding its exported functions.
#pragma once

#include <string>

namespace mz {

// An open shared library; closed when its owner goes. Move-only.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Opens the library at `path` (UTF-8). A bare file name means the current folder, never
    // the system's search path. On failure the result is closed and `error` says why. A library
    // opened with `keep_loaded` stays in the process when its owner goes, as hosts keep their
    // plug-ins: code of it may still be reached afterwards (exit handlers, thread-exit
    // destructors), and what it allocated for the whole process stays owned.
    static DynamicLibrary Open(const std::string& path, std::string& error, bool keep_loaded = false);

    bool IsOpen() const { return handle_ != nullptr; }

    // Address of an exported symbol, or null.
    void* Symbol(const char* name) const;

    void Close();

private:
    void* handle_ = nullptr;
    bool keep_loaded_ = false;
};

}  // namespace mz
