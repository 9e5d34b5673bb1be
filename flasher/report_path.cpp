/*
 * Decides whether the run report may replace the file at a path and which file that really is. An
 * existing path is resolved with realpath, a missing one by following its links, so the later
 * checks concern the final file. That file must not be the log destination, and its folder must
 * exist and allow writing and entering.
 */
#include "flasher/report_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging/output_path.h"

namespace station {

namespace fs = std::filesystem;

ReportPathCheck checkReportPath(const std::string& path, const std::string& logFile, std::string* target,
                                std::string* why) {
    *target = path;
    why->clear();
    struct stat st;
    *why = output_path::Problem(path);
    // Refused before any file system call when output_path::Problem names a reason.
    if (!why->empty()) return ReportPathCheck::Refused;
    if (stat(path.c_str(), &st) == 0) {
        char real[PATH_MAX];
        if (realpath(path.c_str(), real) != nullptr) *target = real;
    } else if (errno == ENOENT) {
        *target = output_path::FollowLinks(path);
        // An empty result is taken as a link loop; *target falls back to the path as given.
        if (target->empty()) {
            *target = path;
            *why = "too many levels of symbolic links";
            return ReportPathCheck::Refused;
        }
    } else {
        *why = std::strerror(errno);
        return ReportPathCheck::Unwritable;
    }
    // With no log file, the log goes to standard output, so that is what the target is compared
    // with.
    if (logFile.empty() ? output_path::IsStandardOutput(*target) : output_path::SameFile(*target, logFile)) {
        *why = logFile.empty() ? "it is standard output, where the log goes" : "it is the log file";
        return ReportPathCheck::Refused;
    }
    std::string dir = fs::path(*target).parent_path().string();
    // A bare name such as "report.json" has no parent, so the current folder is checked.
    if (dir.empty()) dir = ".";
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the folder " + dir + " does not exist";
        return ReportPathCheck::Unwritable;
    }
    // Both write and search permission are needed to create the replacement file in the folder.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = "the folder " + dir + " cannot be written: " + std::strerror(errno);
        return ReportPathCheck::Unwritable;
    }
    return ReportPathCheck::Usable;
}

}  // namespace station
