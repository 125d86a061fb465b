// Temporary-name-and-rename file writing, so that readers never see a partial file.
#include "standalone/media/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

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
    std::uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    v ^= v >> 31;
    static const char digits[] = "0123456789abcdef";
    std::string text(12, '0');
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

}  // namespace

std::string PathText(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target))
{
    if (!target_.has_filename()) Fail("the name has no file part");
    fs::path folder = target_.parent_path();
    std::error_code ec;
    const fs::file_status status = fs::status(folder.empty() ? fs::path(".") : folder, ec);
    if (!fs::exists(status)) Fail("folder '" + PathText(folder) + "' does not exist");
    if (!fs::is_directory(status)) Fail("'" + PathText(folder) + "' is not a folder");
    fs::path name(".");
    name += target_.filename();
    name += ".";
    name += TempSuffix();
    name += ".tmp";
    temp_ = folder / name;
}

AtomicFile::~AtomicFile()
{
    if (!committed_) Discard();
}

void AtomicFile::Discard() noexcept
{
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
    errno = 0;
    std::ofstream out(temp_, std::ios::binary | std::ios::trunc);
    if (!out) {
        const fs::path folder = target_.parent_path();
        Fail("cannot create a file in folder '" + PathText(folder.empty() ? fs::path(".") : folder) + "'" +
             ErrnoReason(errno));
    }
    errno = 0;
    out.write(static_cast<const char*>(data), std::streamsize(size));
    out.close();
    if (!out) Fail("writing failed" + ErrnoReason(errno));
}

void AtomicFile::Commit()
{
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) {
        if (fs::is_directory(target_)) Fail("it is a folder");
        Fail("cannot replace it (" + ec.message() + ")");
    }
    committed_ = true;
}

void WriteFileAtomically(const fs::path& target, const void* data, std::size_t size)
{
    AtomicFile file(target);
    file.Write(data, size);
    file.Commit();
}

}  // namespace mz
