// Test helpers: environment variables set for one scope, scratch folders, UTF-8 paths.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/tool/Environment.h"

namespace mz::test {

// The variable the temporary folder is read from first: TMP on Windows (then TEMP, ...).
#if defined(_WIN32)
inline constexpr char kTempFolderVariable[] = "TMP";
#else
inline constexpr char kTempFolderVariable[] = "TMPDIR";
#endif

// UTF-8 text as a path and back, whatever the system's 8-bit code page is.
inline std::filesystem::path Utf8Path(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string PathUtf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Sets or removes an environment variable for one scope, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), old_(GetEnvironmentUtf8(name_))
    {
        Set(value);
    }
    ~ScopedEnv() { SetEnvironmentUtf8(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::optional<std::string>& value) { SetEnvironmentUtf8(name_, value); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A new, empty folder in the system's temporary folder, removed with its content at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix)
    {
        std::random_device seed;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate = base / (prefix + std::to_string(seed()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
        }
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Empty when no folder could be made.
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace mz::test
