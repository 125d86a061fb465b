// mozaro.so loaded as a frei0r host loads it, its entry points found by name.
#pragma once

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <frei0r.h>
}

#include "platform/DynamicLibrary.h"

namespace mz::test {

// Opens the shared library at the given path and fills one function pointer per frei0r entry
// point, so that tests call the plug-in through these members. A library that fails to open, or a
// missing entry, is recorded as a non-fatal gtest failure and leaves the pointers concerned null.
// Callers therefore check Loaded() first, which reads only update, the last entry looked up.
// ParamIndex() calls through plugin_info and param_info without checking them.
struct Frei0rLibrary {
    explicit Frei0rLibrary(const std::string& path) {
        std::string error;
        library = DynamicLibrary::Open(path, error, true);
        if (!library.IsOpen()) {
            ADD_FAILURE() << error;
            return;
        }
        auto find = [this](auto& entry, const char* name) {
            // The pointer type comes from the member passed in, so each address is cast to the
            // signature that frei0r.h declares.
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(library.Symbol(name));
            if (!entry) ADD_FAILURE() << name << " is not exported";
        };
        find(init, "f0r_init");
        find(deinit, "f0r_deinit");
        find(plugin_info, "f0r_get_plugin_info");
        find(param_info, "f0r_get_param_info");
        find(construct, "f0r_construct");
        find(destruct, "f0r_destruct");
        find(set_param, "f0r_set_param_value");
        find(get_param, "f0r_get_param_value");
        find(update, "f0r_update");
    }
    bool Loaded() const { return update != nullptr; }

    // The index of the parameter called `name`, or -1.
    int ParamIndex(const std::string& name) const {
        f0r_plugin_info_t info{};
        plugin_info(&info);
        for (int i = 0; i < info.num_params; ++i) {
            f0r_param_info_t p{};
            param_info(&p, i);
            if (p.name && name == p.name) return i;
        }
        return -1;
    }

    // The pointers below are addresses inside this library, usable only while it stays loaded.
    DynamicLibrary library;
    decltype(&f0r_init) init = nullptr;
    decltype(&f0r_deinit) deinit = nullptr;
    decltype(&f0r_get_plugin_info) plugin_info = nullptr;
    decltype(&f0r_get_param_info) param_info = nullptr;
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) set_param = nullptr;
    decltype(&f0r_get_param_value) get_param = nullptr;
    decltype(&f0r_update) update = nullptr;
};

}  // namespace mz::test
