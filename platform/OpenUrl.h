// Opening a web address with the user's default handler (the banner's link to the maker's page).
#pragma once

#include <cstdint>

namespace mz {

// Hands `url` (UTF-8) to the system's default handler for it, as one argument and never through a
// shell, and returns without waiting for the handler. True when the system accepted it; a null
// or empty address is false.
// Windows: converted to UTF-16 with MultiByteToWideChar, then ShellExecuteW with the verb "open"
// and SW_SHOWNORMAL, success when it returns more than 32.
// POSIX: xdg-open started with posix_spawnp, success when it started; it is reaped on a thread
// of its own when it ends, so that a handler that stays as long as the browser blocks nobody.
bool OpenUrl(const char* url);

// The last step of OpenUrl, replaceable so that a test sees what would be handed to the system
// without opening anything. Each Replace call returns the function it replaced; null restores
// the system's own.
#if defined(_WIN32)
// ShellExecuteW's arguments (owner window, verb, file, parameters, folder, show command) and its
// result as a number.
using ShellExecuteFunc = intptr_t (*)(void* owner, const wchar_t* verb, const wchar_t* file,
                                      const wchar_t* parameters, const wchar_t* folder, int show);
ShellExecuteFunc ReplaceShellExecute(ShellExecuteFunc f);
#else
// Starts argv[0], found on the search path, with the null-terminated `argv`, without waiting for
// it: 0 when it started, else non-zero.
using RunProgramFunc = int (*)(char* const argv[]);
RunProgramFunc ReplaceRunProgram(RunProgramFunc f);
#endif

}  // namespace mz
