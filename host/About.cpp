// The about text.
#include "host/About.h"

namespace mz {

const char AboutText[] =
    "Mozaro 1.0.0 - turns a layer into one tile of an endless, seamless lattice.\n"
    "Copyright (c) Velloran. All rights reserved.";

}  // namespace mz
