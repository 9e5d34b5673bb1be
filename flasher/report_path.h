// Where the run report may be written. The report replaces its file by a rename, so the path
// must never be anything but a regular file: a device, a FIFO or the log file would be
// destroyed.
#pragma once

#include <string>

namespace station {

enum class ReportPathCheck {
    Usable,      // target names where the report goes
    Refused,     // exists and is not a regular file, or is the log file: never written
    Unwritable,  // its folder is missing or cannot be written now (the run may still go on)
};

// Checks the report path against the log file (empty: standard output, whatever file that is). *target receives
// the file the report replaces: the path itself, or for a symbolic link the file it points
// to (the link stays). *why receives the reason for anything but Usable.
ReportPathCheck checkReportPath(const std::string& path, const std::string& logFile, std::string* target,
                                std::string* why);

}  // namespace station
