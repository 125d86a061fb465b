// Bash completion for mozaro, written from the command's own definitions and the plug-in's controls.
#pragma once

#include <string>
#include <vector>

#include "standalone/session/Controls.h"

namespace CLI {
class App;
}

namespace mz {

// A bash script defining the completion of mozaro: subcommands, each subcommand's options, the
// items of popups (in any case, quoted or not) and on/off for checkboxes, the choices an option
// is limited to, and file names where an option or argument takes a path.
std::string BashCompletion(const CLI::App& app, const std::vector<Control>& controls);

}  // namespace mz
