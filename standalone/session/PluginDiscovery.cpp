// Finding the effect plug-in a tool loads: the command line, the environment, or beside the tool.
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
    const std::filesystem::path exe = ExecutablePath();
#if defined(_WIN32)
    return (exe.parent_path() / "Mozaro.aex").string();
#else
    return (exe.parent_path() / "Mozaro.so").string();
#endif
}

}  // namespace mz
