// Environment variables by UTF-8 name and value, Windows and POSIX forms.
#include "platform/tool/Environment.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace mz {

#if defined(_WIN32)

namespace {

// Nothing when the text does not convert; an empty text is an empty result.
std::optional<std::wstring> Widen(const std::string& text)
{
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return std::wstring();
    // The first call only measures. MB_ERR_INVALID_CHARS makes malformed UTF-8 fail instead of
    // being replaced. The two bytes of "é" give a count of 1.
    const int count =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (count <= 0) return std::nullopt;
    std::wstring wide(size_t(count), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide.data(), count) !=
        count)
        return std::nullopt;
    return wide;
}

// Measures, then converts, as Widen does, but with no strict flag: an unpaired surrogate becomes a
// replacement character instead of failing.
std::optional<std::string> Narrow(const std::wstring& wide)
{
    if (wide.empty()) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string text(size_t(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), bytes, nullptr, nullptr) != bytes)
        return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> GetEnvironmentUtf8(const std::string& name)
{
    const std::optional<std::wstring> wide_name = Widen(name);
    if (!wide_name || wide_name->empty()) return std::nullopt;
    const wchar_t* value = _wgetenv(wide_name->c_str());
    if (!value) return std::nullopt;
    // The result is a copy, so it outlives later changes to the environment that may invalidate
    // `value`.
    return Narrow(value);
}

bool SetEnvironmentUtf8(const std::string& name, const std::optional<std::string>& value)
{
    const std::optional<std::wstring> wide_name = Widen(name);
    // Nothing and an empty text both become an empty wide string, which _wputenv_s takes as a
    // removal.
    const std::optional<std::wstring> wide_value = Widen(value.value_or(std::string()));
    // A value that does not convert leaves the variable as it was.
    if (!wide_name || wide_name->empty() || !wide_value) return false;
    return _wputenv_s(wide_name->c_str(), wide_value->c_str()) == 0;
}

#else

std::optional<std::string> GetEnvironmentUtf8(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer.
    return std::string(value);
}

bool SetEnvironmentUtf8(const std::string& name, const std::optional<std::string>& value)
{
    if (name.empty()) return false;
    // The 1 lets setenv replace an existing value. An empty value is kept as a set but empty
    // variable here, and removing one that is not set succeeds.
    return (value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str())) == 0;
}

#endif

}  // namespace mz
