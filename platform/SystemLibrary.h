// Libraries of the system and of device drivers (the OpenCL runtime, the CUDA driver), loaded at
// run time from the system folder only.
#pragma once

namespace mz {

// The library of this bare file name ("OpenCL.dll") that the process already has, else the one
// in the system folder and nowhere else, so that a file of that name beside the host or in the
// current folder is never taken. Null when there is none, or when `name` holds a folder. The
// library is never unloaded.
// Windows: GetModuleHandleW, then LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32.
// POSIX: dlopen of the name without loading (the copy already loaded), else dlopen of the name,
// which searches the loader's path and the system's library folders.
void* LoadSystemLibrary(const char* name);

// Address of a function the library exports, or null. Windows: GetProcAddress. POSIX: dlsym.
void* SystemLibrarySymbol(void* library, const char* name);

// Sets `entry`, a function pointer, to the library's function `name`; false (and null) when the
// library has none.
template <typename F>
bool ResolveSystemSymbol(void* library, const char* name, F& entry)
{
    entry = reinterpret_cast<F>(SystemLibrarySymbol(library, name));
    return entry != nullptr;
}

}  // namespace mz
