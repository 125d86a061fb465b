// Exclusive creation, whole writes and flushes to the disk, Windows and POSIX forms.
#include "platform/tool/DurableFile.h"

#include <cerrno>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mz {

#if defined(_WIN32)

namespace {
int OpenWide(const std::filesystem::path& path, int flags)
{
    int fd = -1;
    // _O_BINARY keeps newline bytes from being turned into CR LF, _O_NOINHERIT keeps child
    // processes from getting the descriptor, and _SH_DENYNO lets others open the file meanwhile.
    const errno_t err = _wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                  _S_IREAD | _S_IWRITE);
    return err == 0 ? fd : -1;
}
int WriteSome(int fd, const char* data, std::size_t size)
{
    // _write returns an int, so one call is capped at 1 GiB; WriteAll's loop sends a 3 GiB buffer
    // in three or more calls.
    return _write(fd, data, unsigned(size > (1u << 30) ? (1u << 30) : size));
}
int CloseFd(int fd) { return _close(fd); }
int SyncFd(int fd) { return _commit(fd); }
}  // namespace

int CreateNewFile(const std::filesystem::path& path, NewFile& file)
{
    // Assigning an empty NewFile closes whatever `file` held before and leaves it not open if the
    // creation below fails.
    file = NewFile();
    const int fd = OpenWide(path, _O_WRONLY | _O_CREAT | _O_EXCL);
    // 0 means success to the caller, so a failure that left errno at 0 is reported as EIO.
    if (fd < 0) return errno ? errno : EIO;
    file.fd_ = fd;
    return 0;
}

int OpenOwnFile(const std::filesystem::path& path, NewFile& file)
{
    file = NewFile();
    // Without _O_CREAT a missing file is an error. _O_TRUNC drops the old contents at once, before
    // the first WriteAll.
    const int fd = OpenWide(path, _O_WRONLY | _O_TRUNC);
    if (fd < 0) return errno ? errno : EIO;
    file.fd_ = fd;
    return 0;
}

int FlushFileToDisk(const std::filesystem::path& path)
{
    // Flushing needs write access on Windows.
    const int fd = OpenWide(path, _O_WRONLY);
    if (fd < 0) return errno ? errno : EIO;
    // The error is taken before _close, which could overwrite errno.
    const int err = _commit(fd) == 0 ? 0 : (errno ? errno : EIO);
    _close(fd);
    return err;
}

int FlushFolderToDisk(const std::filesystem::path&) { return 0; }

#else

namespace {
int WriteSome(int fd, const char* data, std::size_t size) { return int(::write(fd, data, size > (1u << 30) ? (1u << 30) : size)); }
int CloseFd(int fd) { return ::close(fd); }
int SyncFd(int fd) { return ::fsync(fd); }

// Opens `path` read-only (a folder too) and flushes it. A file system that cannot flush (some
// network and user-space ones refuse fsync on folders) leaves nothing more to do.
int FlushPath(const std::filesystem::path& path, int flags)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    // errno is read here because the close below may change it.
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOTSUP || err == ENOSYS) err = 0;
    ::close(fd);
    return err;
}
}  // namespace

int CreateNewFile(const std::filesystem::path& path, NewFile& file)
{
    file = NewFile();
    // The process's umask narrows 0666: with 022 the file gets 0644.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    file.fd_ = fd;
    return 0;
}

int OpenOwnFile(const std::filesystem::path& path, NewFile& file)
{
    file = NewFile();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    // Asking the open descriptor, not the path, checks the very file that was opened, even if the
    // path is renamed meanwhile. A device or a FIFO gives EINVAL and `file` stays closed.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    file.fd_ = fd;
    return 0;
}

int FlushFileToDisk(const std::filesystem::path& path) { return FlushPath(path, O_NOFOLLOW); }

int FlushFolderToDisk(const std::filesystem::path& folder)
{
    // The parent path of a bare file name is empty, and opening an empty path fails, so empty
    // stands for the current folder.
    return FlushPath(folder.empty() ? std::filesystem::path(".") : folder, O_DIRECTORY);
}

#endif

NewFile::~NewFile()
{
    if (fd_ >= 0) CloseFd(fd_);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept
{
    if (this != &other) {
        // The result of this close is dropped, as in the destructor; a caller that needs to know
        // about a failed close calls Close first.
        if (fd_ >= 0) CloseFd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Repeats until all is out, since one call may take less than asked: of 10 bytes, a write of 4
// moves `p` on by 4 and leaves 6. After an error part of the data may already be in the file.
int NewFile::WriteAll(const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const int written = WriteSome(fd_, p, size);
        if (written < 0) {
            // A signal came before anything was written, so the same piece is tried again.
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        // No progress and no error would otherwise loop forever.
        if (written == 0) return EIO;
        p += written;
        size -= std::size_t(written);
    }
    return 0;
}

int NewFile::FlushToDisk() { return SyncFd(fd_) == 0 ? 0 : (errno ? errno : EIO); }

int NewFile::Close()
{
    if (fd_ < 0) return 0;
    // fd_ becomes -1 before the result is known, so even after a failed close the destructor does
    // not close the number again, which another file may have by then.
    const int result = CloseFd(std::exchange(fd_, -1));
    return result == 0 ? 0 : (errno ? errno : EIO);
}

}  // namespace mz
