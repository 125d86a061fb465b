// The maker's name, the effect's description and rights notice, and the about text made of them.
#include "host/About.h"

#include "MozaroVersion.h"

namespace mz {

// Literals, so that the about text is joined from them when compiled.
#define MZ_ABOUT_DESCRIPTION "turns a layer into one tile of an endless, seamless lattice"
#define MZ_ABOUT_RIGHTS "Copyright (c) " MZ_MAKER_NAME ". All rights reserved."

const char Description[] = MZ_ABOUT_DESCRIPTION;
const char RightsNotice[] = MZ_ABOUT_RIGHTS;

const char AboutText[] = "Mozaro " MZ_VERSION_TEXT " - " MZ_ABOUT_DESCRIPTION ".\n" MZ_ABOUT_RIGHTS;

}  // namespace mz
