// Test helper: the project's version from CMake's own variables, as the places it reaches show it.
#pragma once

#include <string>

namespace mz::test {

// "1.0.0": major, minor and patch, as users see it.
inline std::string ProjectVersionText()
{
    return std::to_string(MZ_PROJECT_VERSION_MAJOR) + "." + std::to_string(MZ_PROJECT_VERSION_MINOR) + "." +
           std::to_string(MZ_PROJECT_VERSION_PATCH);
}

// The host's packed number: 13 bits of major version, 4 of minor, 4 of patch, 2 of stage (3,
// release) and 9 of build.
constexpr unsigned kProjectHostVersion = (unsigned(MZ_PROJECT_VERSION_MAJOR) << 19) |
                                         (unsigned(MZ_PROJECT_VERSION_MINOR) << 15) |
                                         (unsigned(MZ_PROJECT_VERSION_PATCH) << 11) | (3u << 9) |
                                         unsigned(MZ_PROJECT_VERSION_BUILD);

}  // namespace mz::test
