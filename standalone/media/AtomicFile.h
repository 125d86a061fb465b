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

// Reserves a hidden temporary name beside `target`. Whatever is written to TempPath() (by Write
// or by another program given the name) becomes `target` on Commit; if Commit is never reached
// the temporary file is removed, so a failure leaves neither it nor a partial target behind, and
// an existing target stays as it was until the rename replaces it.
class AtomicFile {
public:
    // Throws FileError when the target's folder does not exist.
    explicit AtomicFile(std::filesystem::path target);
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
    bool committed_ = false;
};

// Write + Commit in one call.
void WriteFileAtomically(const std::filesystem::path& target, const void* data, std::size_t size);

}  // namespace mz
