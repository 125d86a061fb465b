// Loading an effect plug-in by path and registering it through its registration function.
#pragma once

#include <string>

#include "host/api/EffectApi.h"
#include "platform/DynamicLibrary.h"

namespace mz {

// What the plug-in told the host through the registration callback.
struct PluginRegistration {
    std::string name;
    std::string match_name;
    std::string category;
    std::string entry_point;
    A_long kind = 0;
    A_long major_version = 0;
    A_long minor_version = 0;
    A_long reserved_info = 0;
    std::string support_url;
};

// An opened plug-in: its library, its registration and its entry point.
class LoadedPlugin {
public:
    // Opens the library, calls PluginDataEntryFunction2 and resolves the entry point it named.
    // Throws HostError when the library cannot be opened, an export is missing, the
    // registration fails or does not register exactly one effect.
    explicit LoadedPlugin(const std::string& path);

    const std::string& Path() const { return path_; }
    const PluginRegistration& Registration() const { return registration_; }
    PF_EffectMainFunc Entry() const { return entry_; }

    // The name and version the host gives itself at registration.
    static constexpr const char* kHostName = "Mozaro Standalone Host";
    static constexpr const char* kHostVersion = "1.0";

private:
    std::string path_;
    DynamicLibrary library_;
    PluginRegistration registration_;
    PF_EffectMainFunc entry_ = nullptr;
};

}  // namespace mz
