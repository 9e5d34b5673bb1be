/*
 * Supplies the flasher's Flavor, whose sinks pass finished lines to the logging macros. It also
 * holds the three Log helpers, which format printf-style text into a bounded buffer and hand it to
 * whichever sink the given flavor provides.
 */
#include "sockets/flavor.h"

#include <cstdarg>

#include "logging/log.h"

namespace sockets {

namespace {

void FlasherError(const char* text) { LOG_vError("%s", text); }
void FlasherWarning(const char* text) { LOG_vWarning("%s", text); }

// Levels 1 and 3 have their own macros. Every other value, including 2 and any out-of-range level,
// is logged at debug level 2.
void FlasherDebug(int level, const char* text) {
    switch (level) {
        case 1: LOG_vDebug_1("%s", text); break;
        case 3: LOG_vDebug_3("%s", text); break;
        default: LOG_vDebug_2("%s", text); break;
    }
}

}  // namespace

const Flavor& FlasherFlavor() {
    // Built once, on the first call, and then shared. tool is false, so the full socket behaviour
    // applies.
    static const Flavor flavor{&FlasherError, &FlasherDebug, false, &FlasherWarning};
    return flavor;
}

namespace {

std::string Format(const char* fmt, va_list args) {
    // vsnprintf cuts longer text to 199 characters plus the terminator.
    char text[200];
    vsnprintf(text, sizeof text, fmt, args);
    return text;
}

}  // namespace

void LogError(const Flavor& flavor, const char* fmt, ...) {
    // Without an error sink the message is dropped before it is formatted.
    if (flavor.error == nullptr) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = Format(fmt, args);
    va_end(args);
    flavor.error(text.c_str());
}

void LogDebug(const Flavor& flavor, int level, const char* fmt, ...) {
    if (flavor.debug == nullptr) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = Format(fmt, args);
    va_end(args);
    flavor.debug(level, text.c_str());
}

// A missing warning sink falls back to the debug sink at level 1. With neither sink the formatted
// text is discarded.
void LogWarning(const Flavor& flavor, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = Format(fmt, args);
    va_end(args);
    if (flavor.warning != nullptr) {
        flavor.warning(text.c_str());
    } else if (flavor.debug != nullptr) {
        flavor.debug(1, text.c_str());
    }
}

}  // namespace sockets
