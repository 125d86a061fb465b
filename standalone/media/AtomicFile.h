// Writing a file so that it appears whole or not at all: a temporary name, then a rename.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace mz {

// Path as UTF-8 text for messages.
std::string PathText(const std::filesystem::path& path);

// A file could not be written; the message names it and says why.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a written file and then its folder reach the disk; each returns 0 or the system's error
// number. Replaceable so that tests can see what is flushed when.
struct DiskFlush {
    int (*file)(const std::filesystem::path& path);
    int (*folder)(const std::filesystem::path& folder);
};
const DiskFlush& SystemDiskFlush();

// Reserves a hidden temporary name beside `target` by creating the file there exclusively (never
// reusing or following whatever else has that name). Whatever is written to TempPath() (by Write
// or by another program given the name) becomes `target` on Commit; if Commit is never reached
// the temporary file is removed, so a failure leaves neither it nor a partial target behind, and
// an existing target stays as it was until the rename replaces it. Commit flushes the file to
// the disk before the rename and the folder after it, so that a target said to be written
// survives a crash whole, and gives the file the permissions of the target it replaces.
class AtomicFile {
public:
    // Throws FileError when the target's folder does not exist or the temporary file cannot be
    // created in it.
    explicit AtomicFile(std::filesystem::path target, const DiskFlush& flush = SystemDiskFlush());
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::filesystem::path& Target() const { return target_; }
    const std::filesystem::path& TempPath() const { return temp_; }

    // Writes the whole temporary file. Throws FileError when it cannot be created or written.
    void Write(const void* data, std::size_t size);

    // Renames the temporary file onto the target. Throws FileError (after removing the temporary
    // file) when that fails, e.g. because the target is a folder.
    void Commit();

private:
    [[noreturn]] void Fail(const std::string& why);
    void Discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    const DiskFlush& flush_;
    bool committed_ = false;
};

// Write + Commit in one call.
void WriteFileAtomically(const std::filesystem::path& target, const void* data, std::size_t size);

}  // namespace mz
