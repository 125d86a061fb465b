// Terminal detection, Windows and POSIX forms.
#include "platform/tool/Terminal.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace mz {

#if defined(_WIN32)
bool StandardErrorIsTerminal() { return _isatty(2) != 0; }
#else
bool StandardErrorIsTerminal() { return ::isatty(2) != 0; }
#endif

}  // namespace mz
