// Temporary-name-and-rename file writing, so that readers never see a partial file.
#include "standalone/media/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/tool/DurableFile.h"

namespace mz {
namespace fs = std::filesystem;
namespace {

// Unique enough that two writers, even in different processes, never pick the same name.
std::string TempSuffix()
{
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ device();
    }();
    static std::atomic<std::uint64_t> counter{0};
    // The multiplier is odd, so no two counter values in a process give the same sum. The shift
    // then folds high bits into the low ones, which are all the name shows.
    std::uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    v ^= v >> 31;
    static const char digits[] = "0123456789abcdef";
    std::string text(12, '0');
    // Twelve digits of 4 bits use the low 48 bits, lowest first.
    for (char& c : text) {
        c = digits[v & 15];
        v >>= 4;
    }
    return text;
}

// The system's reason for the last failed library call, if it left one.
std::string ErrnoReason(int err)
{
    if (err == 0) return {};
    return " (" + std::error_code(err, std::generic_category()).message() + ")";
}

fs::path FolderOf(const fs::path& target)
{
    // A bare name such as "out.bin" has an empty parent, which means the current folder.
    const fs::path folder = target.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

const DiskFlush& SystemDiskFlush()
{
    // Static, because each AtomicFile holds only a reference to its DiskFlush.
    static const DiskFlush flush{&FlushFileToDisk, &FlushFolderToDisk};
    return flush;
}

std::string PathText(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A `flush` passed in must outlive this object. When the constructor throws, the destructor does
// not run, so any cleanup has to happen here or in Fail.
AtomicFile::AtomicFile(fs::path target, const DiskFlush& flush) : target_(std::move(target)), flush_(flush)
{
    if (!target_.has_filename()) Fail("the name has no file part");
    fs::path folder = target_.parent_path();
    std::error_code ec;
    const fs::file_status status = fs::status(folder.empty() ? fs::path(".") : folder, ec);
    if (!fs::exists(status)) Fail("folder '" + PathText(folder) + "' does not exist");
    if (!fs::is_directory(status)) Fail("'" + PathText(folder) + "' is not a folder");
    // A name someone else holds (left by a crash, or planted) is passed over, never reused.
    int err = EEXIST;
    // Only a taken name is tried again, up to 16 times; success or any other error ends the loop.
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        // For "a.mp4" this gives ".a.mp4.", twelve hex digits and ".tmp", in the target's own
        // folder so that the rename need not cross file systems.
        fs::path name(".");
        name += target_.filename();
        name += ".";
        name += TempSuffix();
        name += ".tmp";
        temp_ = folder / name;
        NewFile file;
        err = CreateNewFile(temp_, file);
        // Closed at once: the empty file only holds the name until Write opens it again.
        if (err == 0) err = file.Close();
    }
    if (err != 0) {
        // `temp_` is emptied before Fail, whose Discard would otherwise delete a file of that name
        // belonging to someone else. After errors other than EEXIST the file may have been
        // created, for instance when only Close failed, so it is removed here.
        const fs::path created = std::exchange(temp_, fs::path());
        if (err != EEXIST) {
            std::error_code ignored;
            fs::remove(created, ignored);
        }
        Fail("cannot create a file in folder '" + PathText(FolderOf(target_)) + "'" + ErrnoReason(err));
    }
}

AtomicFile::~AtomicFile()
{
    // After a commit the temporary name is no longer this object's to remove.
    if (!committed_) Discard();
}

void AtomicFile::Discard() noexcept
{
    if (temp_.empty()) return;
    std::error_code ignored;
    fs::remove(temp_, ignored);
}

void AtomicFile::Fail(const std::string& why)
{
    Discard();
    throw FileError(PathText(target_) + ": cannot write: " + why);
}

void AtomicFile::Write(const void* data, std::size_t size)
{
    NewFile file;
    if (const int err = OpenOwnFile(temp_, file); err != 0)
        Fail("cannot create a file in folder '" + PathText(FolderOf(target_)) + "'" + ErrnoReason(err));
    int err = file.WriteAll(data, size);
    // Close runs even after a failed write, and its error counts only if the write gave none, so
    // the first cause is reported.
    if (const int closed = file.Close(); err == 0) err = closed;
    if (err != 0) Fail("writing failed" + ErrnoReason(err));
}

void AtomicFile::Commit()
{
    if (const int err = flush_.file(temp_); err != 0) Fail("writing to the disk failed" + ErrnoReason(err));
    std::error_code ec;
    const fs::file_status replaced = fs::status(target_, ec);
    // With no regular file to replace, the new file keeps the permissions it was created with. An
    // error here does not stop the commit, since the rename overwrites `ec`.
    if (fs::is_regular_file(replaced)) fs::permissions(temp_, replaced.permissions(), ec);
    fs::rename(temp_, target_, ec);
    if (ec) {
        if (fs::is_directory(target_)) Fail("it is a folder");
        Fail("cannot replace it (" + ec.message() + ")");
    }
    // Set before the folder flush, whose failure is thrown directly and not through Fail, as there
    // is no temporary file left to discard.
    committed_ = true;
    // The target is in place; a failed folder flush cannot be undone, only said.
    if (const int err = flush_.folder(FolderOf(target_)); err != 0)
        throw FileError(PathText(target_) + ": written, but its folder could not be flushed to the disk" +
                        ErrnoReason(err));
}

void WriteFileAtomically(const fs::path& target, const void* data, std::size_t size)
{
    AtomicFile file(target);
    file.Write(data, size);
    // Must follow Write: committing first would put the empty reserved file in the target's place.
    file.Commit();
}

}  // namespace mz
