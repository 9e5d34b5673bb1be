/*
 * Checks and opens the program's output files so that each is a regular file (or the null device,
 * where that is accepted) and no two of them resolve to one file. FirstRefused runs Problem on
 * each named output, then compares it with every earlier output. It uses SameFile for an earlier
 * output with a path, and IsStandardOutput for one that stands for standard output. SameFile
 * compares device and inode; for a missing file, IdentityOf follows its links and uses its
 * folder's identity plus its name. OpenRegular checks the type again on the opened descriptor.
 */
#include "logging/output_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace output_path {

namespace {

namespace fs = std::filesystem;

// What names a file: its device and inode where it exists, else its folder's and its name.
struct Identity {
    // An existing file keeps an empty name and a missing one a non-empty name, so an existing file
    // and a missing file never compare equal.
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
};

bool IdentityOf(const std::string& path, Identity* id) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        *id = Identity{st.st_dev, st.st_ino, std::string()};
        return true;
    }
    // Not there: a dangling link to "out/log" is identified by the folder "out" and the name
    // "log".
    const std::string end = FollowLinks(path);
    if (end.empty()) return false;
    const fs::path p(end);
    std::string dir = p.parent_path().string();
    if (dir.empty()) dir = ".";
    if (stat(dir.c_str(), &st) != 0) return false;
    *id = Identity{st.st_dev, st.st_ino, p.filename().string()};
    // A path such as "dir/" has no file name, so there is no identity and SameFile falls back to
    // comparing canonical paths.
    return !id->name.empty();
}

bool IsNullDevice(const struct stat& st) {
    struct stat null;
    // Comparing device numbers also accepts any other character device node that stands for the
    // null device.
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

}  // namespace

std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) return path;
        // A relative target is resolved from the link's folder: link "a/log" to "../b/log" gives
        // "a/../b/log".
        path = link.is_absolute() ? link.string() : (fs::path(path).parent_path() / link).string();
    }
    return std::string();
}

std::string Problem(const std::string& path, bool nullDeviceAccepted) {
    struct stat st;
    // A path that stat cannot reach, such as a missing file, passes this check.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    if (nullDeviceAccepted && IsNullDevice(st)) return "";
    return "it exists and is not a regular file";
}

bool SameFile(const std::string& a, const std::string& b) {
    Identity ia, ib;
    if (IdentityOf(a, &ia) && IdentityOf(b, &ib))
        return ia.device == ib.device && ia.inode == ib.inode && ia.name == ib.name;
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(a, ea);
    const fs::path cb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

bool IsStandardOutput(const std::string& path) {
    struct stat sp, so;
    return stat(path.c_str(), &sp) == 0 && fstat(STDOUT_FILENO, &so) == 0 && sp.st_dev == so.st_dev &&
           sp.st_ino == so.st_ino;
}

int FirstRefused(const std::vector<Output>& outputs, std::string* why) {
    why->clear();
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        if (o.path.empty()) continue;
        *why = Problem(o.path, o.nullDeviceAccepted);
        // The loop stops at the first clash and is skipped when Problem already gave a reason.
        for (size_t j = 0; j < i && why->empty(); ++j) {
            const Output& earlier = outputs[j];
            const bool same = earlier.path.empty() ? earlier.standardOutput && IsStandardOutput(o.path)
                                                   : SameFile(o.path, earlier.path);
            if (same) *why = "it is " + earlier.what;
        }
        if (!why->empty()) return static_cast<int>(i);
    }
    return -1;
}

int OpenRegular(const std::string& path, int flags, mode_t mode, std::string* error) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO without a reader: O_NONBLOCK makes the open fail instead of waiting.
        *error = errno == ENXIO ? "it exists and is not a regular file" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "it exists and is not a regular file";
        ::close(fd);
        return -1;
    }
    const int status = fcntl(fd, F_GETFL);
    // With O_NONBLOCK cleared, later writes block as usual; if F_GETFL fails, the flag stays set.
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

}  // namespace output_path
