// The process's environment variables by UTF-8 name and value, which Windows keeps as UTF-16.
#pragma once

#include <optional>
#include <string>

namespace mz {

// The variable's value, or nothing when it is not set.
std::optional<std::string> GetEnvironmentUtf8(const std::string& name);

// Sets the variable, or removes it when `value` is nothing. Both the C runtime's copy and the
// one the system's own calls read (GetTempPathW) change. Windows cannot hold an empty value:
// there an empty value removes the variable. False when it could not be changed.
// Windows: _wputenv_s. POSIX: setenv and unsetenv.
bool SetEnvironmentUtf8(const std::string& name, const std::optional<std::string>& value);

}  // namespace mz
