// Turning the user's interrupt (Ctrl-C, a termination request) into a polite stop.
#pragma once

namespace mz {

// From now on an interrupt calls `callback` instead of ending the process at once, so that
// work in progress can stop and clean up: Ctrl-C, a termination request, and on POSIX a closed
// terminal, unless the program was started with that signal ignored. The callback runs in a
// signal handler: it may only store to lock-free atomics.
void OnInterrupt(void (*callback)());

// The exit status a shell expects of a program that the last interrupt stopped: 128 plus the
// signal's number (130 Ctrl-C, 143 a termination request, 129 a closed terminal; 130 for
// Ctrl-C and Ctrl-Break on Windows), 0 while no interrupt has come.
int InterruptExitStatus();

}  // namespace mz
