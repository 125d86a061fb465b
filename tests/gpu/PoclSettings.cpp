// Keeps PoCL's compiled-kernel cache in the build tree, in a folder of this test process alone,
// and its thread count small, so that test runs are reproducible, leave the user's home folder
// alone and fit a small CI machine.
//
// PoCL does not make one cache folder safe for processes that build the same program at once:
// one can read the program another is still writing and abort. So no two processes share a
// folder. Each starts from a copy of the seed, which the seeding tests build into the seed
// folder itself, one after the other, as a CTest fixture before the others: the first with
// MZ_POCL_CACHE_SEEDING=fresh, which empties it, the next with MZ_POCL_CACHE_SEEDING=add.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/tool/Environment.h"

namespace {

namespace fs = std::filesystem;

class PrivateKernelCache {
public:
    PrivateKernelCache()
    {
        const fs::path root(MZ_POCL_CACHE_DIR);
        const fs::path seed = root / "seed";
        std::error_code ignored;
        if (const auto seeding = mz::GetEnvironmentUtf8("MZ_POCL_CACHE_SEEDING")) {
            if (*seeding == "fresh") fs::remove_all(seed, ignored);  // nothing stale is copied on
            Use(seed);
        } else {
            folder_ = root / ("process-" + std::to_string(std::random_device{}()));
            fs::remove_all(folder_, ignored);
            fs::create_directories(folder_, ignored);
            // Without a seed (a test run outside CTest) the folder starts empty.
            fs::copy(seed, folder_, fs::copy_options::recursive, ignored);
            Use(folder_);
        }
        if (!mz::GetEnvironmentUtf8("POCL_MAX_PTHREAD_COUNT")) mz::SetEnvironmentUtf8("POCL_MAX_PTHREAD_COUNT", "4");
    }
    ~PrivateKernelCache()
    {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

private:
    static void Use(const fs::path& folder) { mz::SetEnvironmentUtf8("POCL_CACHE_DIR", folder.string()); }

    fs::path folder_;
};

const PrivateKernelCache kPrivateKernelCache;

}  // namespace
