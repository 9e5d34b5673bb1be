// Internals of the logger shared by its source file and its tests: the severities and the
// header written in front of every line.
#pragma once

#include <ctime>
#include <string>

namespace logging {

enum severity_type {
    debug3 = 1,
    debug2 = 2,
    debug1 = 3,
    info = 4,
    warning = 5,
    error = 6,
    file = 7,
};

// Header text (time, tag, program tag) for a severity, as written in front of every line.
std::string make_header(int severity);
// The same for the given time instead of now.
std::string make_header(int severity, std::time_t when);

}  // namespace logging
