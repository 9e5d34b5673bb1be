// Standard output carries a program's result (quorvel's answer, the flasher's log and command
// list, the package generator's paths): output that could not be written must never pass for
// success. Shared by every program.
#pragma once

// Opens /dev/null read-only on each of the descriptors 0, 1 and 2 that is closed, so that no
// file or socket the program opens later takes its place (an answer printed to a closed
// standard output would otherwise go into that socket) and writes there fail as they should.
void STDIO_vGuardClosedStreams();
// Writes text to standard output and flushes it; false on failure, whose reason is kept for
// STDIO_boStdoutWritten.
bool STDIO_boWriteStdout(const char* text, unsigned long length);
// Flushes std::cout and stdout. True when everything written to standard output so far has
// gone out; false otherwise, with the reason in *reason (empty when it is no longer known).
bool STDIO_boStdoutWritten(const char** reason);
// On false from STDIO_boStdoutWritten: one line "<program>: cannot write to standard output[:
// <reason>]" on standard error. Returns whether standard output was written.
bool STDIO_boCheckStdout(const char* program);
// Registers STDIO_boCheckStdout to run when the process exits normally: a failure ends the
// process with failureStatus instead of its own status.
void STDIO_vCheckStdoutAtExit(const char* program, int failureStatus);
