// Keeps PoCL's compiled-kernel cache in the build tree, in a folder of this test process alone,
// and its thread count small, so that test runs are reproducible, leave the user's home folder
// alone and fit a small CI machine.
//
// PoCL does not make one cache folder safe for processes that build the same program at once:
// one can read the program another is still writing and abort. So no two processes share a
// folder. Each starts from a copy of the seed, which the seeding tests build one after the
// other, as a CTest fixture before the OpenCL tests start: the first with
// MZ_POCL_CACHE_SEEDING=fresh, the next with MZ_POCL_CACHE_SEEDING=add. A seed is built aside
// and swapped in whole when its process ends, so a copy never takes a file half written.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/tool/Environment.h"

namespace {

namespace fs = std::filesystem;

class PrivateKernelCache {
public:
    PrivateKernelCache() : root_(MZ_POCL_CACHE_DIR)
    {
        std::error_code ignored;
        const auto seeding = mz::GetEnvironmentUtf8("MZ_POCL_CACHE_SEEDING");
        seeding_ = seeding.has_value();
        folder_ = seeding_ ? root_ / "seed.building" : root_ / ("process-" + std::to_string(std::random_device{}()));
        fs::remove_all(folder_, ignored);
        fs::create_directories(folder_, ignored);
        // Without a seed (a test run outside CTest) the folder starts empty.
        if (!seeding_ || *seeding == "add") fs::copy(root_ / "seed", folder_, fs::copy_options::recursive, ignored);
        mz::SetEnvironmentUtf8("POCL_CACHE_DIR", folder_.string());
        if (!mz::GetEnvironmentUtf8("POCL_MAX_PTHREAD_COUNT")) mz::SetEnvironmentUtf8("POCL_MAX_PTHREAD_COUNT", "4");
    }
    ~PrivateKernelCache()
    {
        std::error_code ignored;
        if (!seeding_) {
            fs::remove_all(folder_, ignored);
            return;
        }
        const fs::path seed = root_ / "seed", old = root_ / "seed.old";
        fs::remove_all(old, ignored);
        fs::rename(seed, old, ignored);
        fs::rename(folder_, seed, ignored);
        fs::remove_all(old, ignored);
    }

private:
    fs::path root_;
    fs::path folder_;
    bool seeding_ = false;
};

const PrivateKernelCache kPrivateKernelCache;

}  // namespace
