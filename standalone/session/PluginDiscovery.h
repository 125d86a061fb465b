// Finding the effect plug-in a tool loads.
#pragma once

#include <string>

namespace mz {

// The plug-in named by --plugin PATH (or --plugin=PATH) among the arguments, else by
// $MOZARO_PLUGIN, else Mozaro.so (Mozaro.aex on Windows) beside the running program.
std::string FindPluginPath(int argc, char** argv);

}  // namespace mz
