// Finding the effect plug-in a tool loads.
#pragma once

#include <string>

namespace mz {

// The plug-in named by --plugin PATH (or --plugin=PATH) among the arguments, else by
// $MOZARO_PLUGIN, else Mozaro.so (Mozaro.aex on Windows) beside the running program, else the one
// in the installed plug-in folder (lib/mozaro/ beside bin/) when that exists.
std::string FindPluginPath(int argc, char** argv);

}  // namespace mz
