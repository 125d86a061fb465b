// Files created without clobbering anything and flushed to the disk, so that a rename can
// publish them whole even across a crash or a power cut; Windows and POSIX forms side by side.
#pragma once

#include <cstddef>
#include <filesystem>

namespace mz {

// A file open for writing, closed when the object goes.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Each returns 0 or the system's error number.
    int WriteAll(const void* data, std::size_t size);
    int FlushToDisk();
    int Close();

private:
    friend int CreateNewFile(const std::filesystem::path&, NewFile&);
    friend int OpenOwnFile(const std::filesystem::path&, NewFile&);
    int fd_ = -1;
};

// Creates `path` with the usual permissions for a new file, failing (EEXIST) when anything is
// there already, a link included. Returns 0 or the system's error number.
int CreateNewFile(const std::filesystem::path& path, NewFile& file);

// Opens an existing regular file for rewriting from the start, never through a link.
int OpenOwnFile(const std::filesystem::path& path, NewFile& file);

// Flushes what another program wrote to the file at `path` to the disk.
int FlushFileToDisk(const std::filesystem::path& path);

// Flushes a folder's entries to the disk, so that a rename in it survives a crash. Windows has
// no such call for folders (a rename there is flushed by the file system itself): 0.
int FlushFolderToDisk(const std::filesystem::path& folder);

}  // namespace mz
