// Files named by UTF-8 paths, which Windows needs converted to UTF-16 to reach every folder.
#pragma once

#include <cstdio>
#include <string>

namespace mz {

// Opens `path` with the C runtime's `mode` ("ab", "rb", ...); null on failure, also when the
// path does not convert.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);

// Opens `path` for appending in binary mode, creating it readable and writable by the user
// alone. On POSIX, where the temporary folder is shared by every user, it refuses a symbolic
// link, a file with a second hard link, anything but a regular file and a file another user
// owns, so that nobody can point it at a file of their choosing. Null on refusal or failure.
std::FILE* OpenPrivateAppendFileUtf8(const std::string& path);

// Deletes the file at `path`; false when it could not.
bool RemoveFileUtf8(const std::string& path);

// Renames `from` to `to` (Windows refuses an existing `to`); false when it could not.
bool RenameFileUtf8(const std::string& from, const std::string& to);

// Moves to the end of `file` and returns that position in bytes, or -1 on failure. 64-bit on
// every system, where a plain ftell may stop at 2 GiB.
long long SeekToEnd(std::FILE* file);

}  // namespace mz
