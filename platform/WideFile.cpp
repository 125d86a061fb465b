// File opening, deletion, renaming and size by UTF-8 path, Windows and POSIX forms.
#include "platform/WideFile.h"

#if defined(_WIN32)
#include <windows.h>
#include <wchar.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace mz {

#if defined(_WIN32)

namespace {

// Empty when the text is empty or does not convert.
std::wstring Widen(const std::string& text)
{
    if (text.empty()) return {};
    // The length is passed explicitly, so the count leaves out a terminator; the wide string
    // supplies its own.
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (count <= 0) return {};
    std::wstring wide(size_t(count), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), count) != count)
        return {};
    return wide;
}

}  // namespace

std::FILE* OpenFileUtf8(const std::string& path, const char* mode)
{
    const std::wstring wide_path = Widen(path);
    const std::wstring wide_mode = Widen(mode ? mode : "");
    // Widen answers empty for failure too, so this one test covers an empty path, a failed
    // conversion and a null mode, which became "" above.
    if (wide_path.empty() || wide_mode.empty()) return nullptr;
    return _wfopen(wide_path.c_str(), wide_mode.c_str());
}

std::FILE* OpenPrivateAppendFileUtf8(const std::string& path)
{
    // The user's own temporary folder: nobody else can plant a file in it.
    return OpenFileUtf8(path, "ab");
}

bool RemoveFileUtf8(const std::string& path)
{
    const std::wstring wide = Widen(path);
    return !wide.empty() && _wremove(wide.c_str()) == 0;
}

bool RenameFileUtf8(const std::string& from, const std::string& to)
{
    const std::wstring wide_from = Widen(from);
    const std::wstring wide_to = Widen(to);
    return !wide_from.empty() && !wide_to.empty() && _wrename(wide_from.c_str(), wide_to.c_str()) == 0;
}

long long SeekToEnd(std::FILE* file)
{
    // The 64-bit calls matter here because long has 32 bits on Windows, even in 64-bit programs.
    if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
    return _ftelli64(file);
}

#else

std::FILE* OpenFileUtf8(const std::string& path, const char* mode)
{
    if (path.empty() || !mode) return nullptr;
    return std::fopen(path.c_str(), mode);
}

std::FILE* OpenPrivateAppendFileUtf8(const std::string& path)
{
    if (path.empty()) return nullptr;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
    // 0600 applies only to a file created here; an existing one keeps its permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info {};
    // These checks ask the open descriptor, not the path, so they describe the very file that will
    // be written even if the name is changed meanwhile. A link count of 0, a file already deleted,
    // is refused as well.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    std::FILE* file = ::fdopen(fd, "ab");
    if (!file) ::close(fd);
    return file;
}

bool RemoveFileUtf8(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool RenameFileUtf8(const std::string& from, const std::string& to)
{
    // Unlike the Windows form, this replaces an existing file at the target.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

long long SeekToEnd(std::FILE* file)
{
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    // A failed ftello gives -1, which passes through as the failure value.
    return (long long)ftello(file);
}

#endif

}  // namespace mz
