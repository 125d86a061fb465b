// Resources of a library file, Windows and POSIX forms.
#include "platform/tool/LibraryResource.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace mz {

#if defined(_WIN32)

namespace {

std::wstring Widen(const char* text)
{
    // A length of -1 converts up to and including the terminator: "PIPL" gives 5, an empty text 1
    // and malformed UTF-8 0. The last two both come back as an empty string, which the caller
    // refuses.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 1) return {};
    std::wstring wide(size_t(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length) != length) return {};
    // Drops the terminator that was counted, 5 to 4 for "PIPL".
    wide.resize(size_t(length) - 1);
    return wide;
}

}  // namespace

std::optional<std::vector<unsigned char>> LibraryResource(const std::string& path, const char* type, int id,
                                                          int language)
{
    // MAKEINTRESOURCEW carries the id in 16 bits, so a larger one would be cut to a different id.
    if (!type || id < 0 || id > 0xFFFF) return std::nullopt;
    const std::wstring wide_path = Widen(path.c_str());
    const std::wstring wide_type = Widen(type);
    if (wide_path.empty() || wide_type.empty()) return std::nullopt;
    HMODULE module =
        LoadLibraryExW(wide_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) return std::nullopt;
    std::optional<std::vector<unsigned char>> bytes;
    if (HRSRC found = FindResourceExW(module, wide_type.c_str(), MAKEINTRESOURCEW(id), WORD(language))) {
        const DWORD size = SizeofResource(module, found);
        HGLOBAL loaded = LoadResource(module, found);
        const void* data = loaded ? LockResource(loaded) : nullptr;
        // A resource of size 0 gives an empty vector, which the caller can tell from nothing, the
        // answer for a missing one.
        if (data || size == 0) {
            const auto* begin = static_cast<const unsigned char*>(data);
            // The bytes are copied out here because `data` points into the mapped library, which
            // FreeLibrary below may unmap.
            bytes.emplace(begin, begin + size);
        }
    }
    FreeLibrary(module);
    return bytes;
}

#else

std::optional<std::vector<unsigned char>> LibraryResource(const std::string&, const char*, int, int)
{
    return std::nullopt;
}

#endif

}  // namespace mz
