// Whether a standard stream is a terminal, where progress can be drawn in place.
#pragma once

namespace mz {

bool StandardErrorIsTerminal();

}  // namespace mz
