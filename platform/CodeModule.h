// Which loaded program or library holds a code address: how a plug-in tells which host calls it.
#pragma once

#include <string>

namespace mz {

// The file name (no folder) of the executable or shared library whose code contains `address`,
// or "" when it is in none.
std::string CodeModuleName(const void* address);

}  // namespace mz
