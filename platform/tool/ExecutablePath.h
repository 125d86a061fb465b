// Where the running program's file is, to find what is installed beside it.
#pragma once

#include <filesystem>

namespace mz {

// The running executable's path; empty when the system cannot tell.
std::filesystem::path ExecutablePath();

}  // namespace mz
