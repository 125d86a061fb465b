// The mozaro(1) manual page, written from the command's own definitions and the plug-in's controls.
#pragma once

#include <string>
#include <vector>

#include "standalone/session/Controls.h"

namespace CLI {
class App;
}

namespace mz {

// Where an installed command looks for the plug-in, for the page's FILES section.
struct ManualFacts {
    std::string version;             // "1.0.0"
    std::string installed_plugin;    // "../lib/mozaro/Mozaro.so", relative to the program's folder
};

// The page in roff (man macros): every subcommand with its options and every control with its
// kind, range, default and items, as `mozaro <subcommand> --help` gives them.
std::string ManualPage(const CLI::App& app, const std::vector<Control>& controls, const ManualFacts& facts);

}  // namespace mz
