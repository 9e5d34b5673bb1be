/*
 * Builds each logger line in one string and writes it whole, to standard output through the
 * checked writer or to standard error with a flush.
 */
#include "tool/tool_log.h"

#include <cstdio>
#include <string>

#include "logging/stdio_check.h"

std::atomic<bool> verboseLog{false};

namespace toollog {

void vWrite(const char* prefix, bool toStdout, const char* fmt, va_list args) {
    // vsnprintf cuts the formatted text to 199 characters plus its terminator.
    char text[200];
    vsnprintf(text, sizeof text, fmt, args);
    std::string line(prefix);
    line += text;
    line += '\n';
    if (toStdout) {
        STDIO_boWriteStdout(line.data(), line.size());
        return;
    }
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace toollog

void ReportFailure(const std::string& why) {
    const std::string line = "Quorvel: failed: " + why + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}
