#include "flasher/report_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace station {

namespace {

namespace fs = std::filesystem;

// The path a chain of symbolic links ends in, also when its last file does not exist yet;
// the path itself when it is no link. Empty for a loop.
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) return path;
        path = link.is_absolute() ? link.string() : (fs::path(path).parent_path() / link).string();
    }
    return std::string();
}

// The file is the one standard output writes to.
bool isStdout(const std::string& path) {
    struct stat sp, so;
    return stat(path.c_str(), &sp) == 0 && fstat(STDOUT_FILENO, &so) == 0 && sp.st_dev == so.st_dev &&
           sp.st_ino == so.st_ino;
}

// Both name the same file: the same inode when it exists, else the same path.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(a, ea);
    const fs::path cb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

ReportPathCheck checkReportPath(const std::string& path, const std::string& logFile, std::string* target,
                                std::string* why) {
    *target = path;
    why->clear();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *why = "it exists and is not a regular file";
            return ReportPathCheck::Refused;
        }
        char real[PATH_MAX];
        if (realpath(path.c_str(), real) != nullptr) *target = real;
    } else if (errno == ENOENT) {
        *target = followLinks(path);
        if (target->empty()) {
            *target = path;
            *why = "too many levels of symbolic links";
            return ReportPathCheck::Refused;
        }
    } else {
        *why = std::strerror(errno);
        return ReportPathCheck::Unwritable;
    }
    if (logFile.empty() ? isStdout(*target) : sameFile(*target, logFile)) {
        *why = logFile.empty() ? "it is standard output, where the log goes" : "it is the log file";
        return ReportPathCheck::Refused;
    }
    std::string dir = fs::path(*target).parent_path().string();
    if (dir.empty()) dir = ".";
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the folder " + dir + " does not exist";
        return ReportPathCheck::Unwritable;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = "the folder " + dir + " cannot be written: " + std::strerror(errno);
        return ReportPathCheck::Unwritable;
    }
    return ReportPathCheck::Usable;
}

}  // namespace station
