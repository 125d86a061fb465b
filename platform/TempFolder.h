// The user's temporary folder, for files that may be lost at any time (the diagnostic log).
#pragma once

#include <string>

namespace mz {

// The temporary folder as UTF-8 text ending in its separator, so that a file name can be
// appended directly; empty when the system has none that fits. Looked up afresh on every call:
// the folder is the user's to change while the process runs.
// Windows: GetTempPathW into 260 characters. POSIX: TMPDIR when it is an absolute path, else /tmp.
std::string TempFolder();

}  // namespace mz
