/*
 * Detects failed writes to standard output. STDIO_boWriteStdout keeps the first write error, and
 * STDIO_boStdoutWritten flushes the C++ and C streams and picks a reason. STDIO_boCheckStdout
 * prints that reason to standard error, and STDIO_vCheckStdoutAtExit runs the same check from an
 * atexit handler.
 */
#include "logging/stdio_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* atExitProgram = "";
int atExitStatus = 1;
// The reason of the first failed STDIO_boWriteStdout (0: none).
int firstWriteError = 0;

void checkAtExit() {
    // _exit skips the remaining exit handlers and stdio flushing, so the failure status stands.
    if (!STDIO_boCheckStdout(atExitProgram)) _exit(atExitStatus);
}

}  // namespace

void STDIO_vGuardClosedStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF counts as closed; an open one is left
        // alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0) return;
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

bool STDIO_boWriteStdout(const char* text, unsigned long length) {
    errno = 0;
    // errno is cleared first so a reason found afterwards belongs to this write or flush.
    const bool ok = std::fwrite(text, 1, length, stdout) == length && std::fflush(stdout) == 0;
    if (!ok && firstWriteError == 0) firstWriteError = errno;
    return ok;
}

bool STDIO_boStdoutWritten(const char** reason) {
    errno = 0;
    // std::cout is flushed first so whatever it passes on to stdout is covered by the fflush after
    // it; ferror also catches errors of earlier writes whose flush already returned.
    std::cout.flush();
    const bool coutOk = !std::cout.fail();
    const int coutErrno = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flushErrno = errno;
    if (coutOk && flushed && std::ferror(stdout) == 0) return true;
    const int error = !flushed && flushErrno != 0 ? flushErrno : coutErrno != 0 ? coutErrno : firstWriteError;
    // An earlier write that failed may have taken its reason with it.
    *reason = error != 0 ? std::strerror(error) : "";
    return false;
}

bool STDIO_boCheckStdout(const char* program) {
    const char* reason = nullptr;
    if (STDIO_boStdoutWritten(&reason)) return true;
    std::fprintf(stderr, "%s: cannot write to standard output%s%s\n", program, *reason != '\0' ? ": " : "", reason);
    std::fflush(stderr);
    return false;
}

void STDIO_vCheckStdoutAtExit(const char* program, int failureStatus) {
    atExitProgram = program;
    atExitStatus = failureStatus;
    std::atexit(checkAtExit);
}
