// Finding the effect plug-in a tool loads: the command line, the environment, beside the tool, or
// where an installed tree keeps it.
#include "standalone/session/PluginDiscovery.h"

#include <cstdlib>
#include <filesystem>

#include "platform/tool/ExecutablePath.h"

namespace mz {

std::string FindPluginPath(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plugin" && i + 1 < argc) return argv[i + 1];
        if (a.rfind("--plugin=", 0) == 0) return a.substr(9);
    }
    if (const char* env = std::getenv("MOZARO_PLUGIN"); env && *env) return env;
#if defined(_WIN32)
    const char* file = "Mozaro.aex";
#else
    const char* file = "Mozaro.so";
#endif
    // Beside the program in the build tree; in an installed tree, in the plug-in folder.
    const std::filesystem::path bin = ExecutablePath().parent_path();
    const std::filesystem::path beside = bin / file;
    const std::filesystem::path installed = (bin / MZ_PLUGIN_DIR_FROM_BIN / file).lexically_normal();
    std::error_code ec;
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) return installed.string();
    return beside.string();
}

}  // namespace mz
