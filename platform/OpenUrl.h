// Opening a web address with the user's default handler (the banner's link to the maker's page).
#pragma once

namespace mz {

// Hands `url` (UTF-8) to the system's default handler for it, as one argument and never through a
// shell. True when the system accepted it; a null or empty address is false.
// Windows: ShellExecuteW with the verb "open", success when it returns more than 32.
// POSIX: xdg-open started with posix_spawnp, success when it exits with status 0.
bool OpenUrl(const char* url);

}  // namespace mz
