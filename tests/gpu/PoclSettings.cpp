// Keeps PoCL's compiled-kernel cache in the build tree and its thread count small, so that test
// runs are reproducible, leave the user's home folder alone and fit a small CI machine.
#include "platform/tool/Environment.h"

namespace {

const bool kPoclSettings = [] {
    mz::SetEnvironmentUtf8("POCL_CACHE_DIR", std::string(MZ_POCL_CACHE_DIR));
    if (!mz::GetEnvironmentUtf8("POCL_MAX_PTHREAD_COUNT")) mz::SetEnvironmentUtf8("POCL_MAX_PTHREAD_COUNT", "4");
    return true;
}();

}  // namespace
