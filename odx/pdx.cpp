// PDX archive unpacking. Each archive is extracted into a working directory of this run's own
// inside the unpack root, verified entry by entry (size and CRC-32 against the archive's
// directory), stamped with what it was unpacked from and only then renamed into place, so a
// package directory is always complete and tells which archive it belongs to. A package
// directory whose stamp does not match its archive (or that has none) is unpacked again.
// Runs sharing one unpack root take turns through a lock file while they unpack.
#include "odx/pdx.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/zip_reader.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t PDX_PATH_SIZE = 4096;
constexpr size_t PDX_CHUNK_SIZE = 65536;
// Name of the stamp inside a package directory.
const char* const PDX_STAMP = ".unpacked-from";

bool boRootKnown = false;
// The package directories that this run's archives unpack into, and the names of every
// archive found (valid or not). Once known, a directory in the unpack root that the unpacker
// wrote (its stamp is there, or it has an archive's name) but that belongs to none of the valid
// archives is never searched. Folders put there by other hands are searched as they are.
bool boPackagesKnown = false;
std::set<std::string> validPackages;
std::set<std::string> archiveNames;
fs::path PDX__RootPath;
std::string rootPathStr;
uint64_t u64UnpackLimit = PDX_DEFAULT_UNPACK_LIMIT;

// True if the entry name stays inside the directory it is extracted into: not absolute and
// without ".." components.
bool boEntryNameIsSafe(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// An entry name as the file system resolves it: "./" parts and doubled or trailing slashes
// removed, so that "a//b" and "./a/b" are both "a/b".
std::string strNormalEntryName(const std::string& name) {
    std::string normal = fs::path(name).lexically_normal().string();
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    return normal;
}

bool boWriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// What a package directory was unpacked from: the archive's size and modification time and
// a digest of its directory (every entry's name, size and CRC-32, which cover its data).
std::string strArchiveStamp(const std::string& archive, ZIP_Reader& zip) {
    struct stat st;
    if (::stat(archive.c_str(), &st) != 0) return std::string();
    uLong digest = crc32(0L, Z_NULL, 0);
    const uint64_t count = zip.u64Count();
    for (uint64_t i = 0; i < count; ++i) {
        ZIP_tstEntry e;
        if (!zip.boStat(i, &e)) return std::string();
        char meta[64];
        std::snprintf(meta, sizeof meta, "|%" PRIu64 "|%08" PRIx32 "|", e.size, e.crc);
        digest = crc32(digest, reinterpret_cast<const Bytef*>(e.name.data()), static_cast<uInt>(e.name.size()));
        digest = crc32(digest, reinterpret_cast<const Bytef*>(meta), static_cast<uInt>(std::strlen(meta)));
    }
    char text[160];
    std::snprintf(text, sizeof text, "size %lld mtime %lld.%09ld entries %" PRIu64 " digest %08lx\n",
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec), count, static_cast<unsigned long>(digest));
    return text;
}

bool boHasStamp(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir / PDX_STAMP, ec));
}

std::string strReadStamp(const fs::path& packageDir) {
    std::ifstream in(packageDir / PDX_STAMP);
    std::stringstream ss;
    ss << in.rdbuf();
    return in ? ss.str() : std::string();
}

// Set when the run is ended while it may still unpack: no working directory is started or
// filled any more.
std::atomic<bool> abandoned{false};

// The process of a working directory ".<package>.<kind>-<pid>-<n>", or -1.
long long pidOfWorkDir(const std::string& name) {
    const size_t dash = name.rfind('-');
    const size_t pidStart = dash == std::string::npos || dash == 0 ? std::string::npos : name.rfind('-', dash - 1);
    if (pidStart == std::string::npos) return -1;
    return std::strtoll(name.c_str() + pidStart + 1, nullptr, 10);
}

// A working directory name no other run uses: the process ID and a counter.
fs::path pathWorkDir(const std::string& name, const char* kind) {
    static std::atomic<unsigned> counter{0};
    return PDX__GetRootPath() /
           ("." + name + "." + kind + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
}

// Moves a package directory aside under a name of this run's own and removes it from there, so
// that no other run ever sees it half removed; false (logged) if it cannot be moved.
bool boMoveAsideAndRemove(const fs::path& packageDir) {
    std::error_code ec;
    const fs::path stale = pathWorkDir(packageDir.filename().string(), "stale");
    fs::rename(packageDir, stale, ec);
    if (ec) {
        LOG_vError("PDX: can't move %s aside - %s", packageDir.c_str(), ec.message().c_str());
        return false;
    }
    fs::remove_all(stale, ec);
    return true;
}

// Bytes the unpack root's file system has free for this process.
uint64_t u64FreeSpace(const std::string& dir) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// Extracts one entry into path, checking the size and CRC-32 the archive's directory gives
// while writing; at most limit bytes are written. False (logged) on any mismatch.
bool boExtractEntry(ZIP_Reader& zip, uint64_t index, const ZIP_tstEntry& e, const std::string& path,
                    uint64_t* budget) {
    if (!zip.boOpenEntry(index)) {
        LOG_vError("PDX: can't open zip index %d", static_cast<int>(index));
        return false;
    }
    LOG_vDebug_1("PDX: inflating %s", path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_vError("PDX: can't open new file %s", path.c_str());
        zip.boCloseEntry();
        return false;
    }
    std::vector<char> buf(PDX_CHUNK_SIZE);
    uint64_t written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool ok = true;
    for (;;) {
        const int64_t n = zip.i64Read(buf.data(), buf.size());
        if (n < 0) {
            LOG_vError("PDX: can't read packed file");
            ok = false;
            break;
        }
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        // Checked while writing: an entry that inflates beyond its declared size or the
        // budget is stopped there, whatever the archive's directory claimed.
        if (written > e.size) {
            LOG_vError("PDX: entry %s is longer than its declared %" PRIu64 " bytes", e.name.c_str(), e.size);
            ok = false;
            break;
        }
        if (written > *budget) {
            LOG_vError("PDX: unpacking %s exceeds the unpack limit", e.name.c_str());
            ok = false;
            break;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
        if (!boWriteAll(fd, buf.data(), static_cast<size_t>(n))) {
            LOG_vError("PDX: can't write file %s - %s", path.c_str(), std::strerror(errno));
            ok = false;
            break;
        }
    }
    if (ok && written != e.size) {
        LOG_vError("PDX: short entry %s: %" PRIu64 " of %" PRIu64 " bytes", e.name.c_str(), written, e.size);
        ok = false;
    }
    if (ok && e.hasCrc && static_cast<uint32_t>(crc) != e.crc) {
        LOG_vError("PDX: CRC mismatch in entry %s: %08X instead of %08X", e.name.c_str(),
                   static_cast<unsigned>(crc), e.crc);
        ok = false;
    }
    if (::close(fd) != 0) {
        LOG_vError("PDX: can't write file %s - %s", path.c_str(), std::strerror(errno));
        ok = false;
    }
    if (!zip.boCloseEntry() && ok) {
        LOG_vError("PDX: can't read packed file");
        ok = false;
    }
    if (ok) *budget -= written;
    return ok;
}

// Extracts every entry into workDir; false (logged) at the first problem.
bool boExtractAll(ZIP_Reader& zip, const std::string& archive, const fs::path& workDir) {
    const uint64_t count = zip.u64Count();
    std::vector<ZIP_tstEntry> entries(count);
    // Checked from the archive's directory before anything is written.
    uint64_t total = 0;
    std::set<std::string> names;
    for (uint64_t i = 0; i < count; ++i) {
        if (!zip.boStat(i, &entries[i]) || !entries[i].hasSize) {
            LOG_vError("PDX: can't stat index %d.", static_cast<int>(i));
            return false;
        }
        const ZIP_tstEntry& e = entries[i];
        if (!boEntryNameIsSafe(e.name)) {
            LOG_vError("PDX: refusing entry outside the package directory: %s", e.name.c_str());
            return false;
        }
        // Two entries of one name would leave only one of them on disk, while other readers of
        // the archive may take the other: which one is the package cannot be told.
        const std::string normal = strNormalEntryName(e.name);
        if (e.name.back() != '/' && !names.insert(normal).second) {
            LOG_vError("PDX: %s holds more than one entry named %s", archive.c_str(), e.name.c_str());
            return false;
        }
        if (PDX_boIsOwnFile(normal)) {
            LOG_vError("PDX: refusing entry %s: the unpacker keeps its own record under that name", e.name.c_str());
            return false;
        }
        if ((workDir / e.name).string().size() >= PDX_PATH_SIZE) {
            LOG_vError("PDX: path of entry %d too long: %.100s", static_cast<int>(i), e.name.c_str());
            return false;
        }
        total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
    }
    const uint64_t space = u64FreeSpace(PDX__GetRootPath().string());
    const uint64_t limit = u64UnpackLimit < space ? u64UnpackLimit : space;
    if (total > limit) {
        LOG_vError("PDX: %s would unpack to %" PRIu64 " bytes, more than the limit of %" PRIu64 " bytes%s",
                   archive.c_str(), total, limit, limit == space ? " (free space)" : "");
        return false;
    }
    uint64_t budget = total;
    for (uint64_t i = 0; i < count; ++i) {
        if (abandoned) return false;
        const ZIP_tstEntry& e = entries[i];
        const fs::path target = workDir / e.name;
        std::error_code ec;
        if (e.name.back() == '/') {
            fs::create_directories(target, ec);
            if (ec) {
                LOG_vError("PDX: can't create directory %s - %s", target.c_str(), ec.message().c_str());
                return false;
            }
            continue;
        }
        // Directory entries may come after their files or be missing: create the parents.
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            LOG_vError("PDX: can't create directory %s - %s", target.parent_path().c_str(), ec.message().c_str());
            return false;
        }
        if (!boExtractEntry(zip, i, e, target.string(), &budget)) return false;
    }
    return true;
}

}  // namespace

const fs::path& PDX__GetRootPath() {
    if (!boRootKnown) {
        PDX__RootPath = fs::path(ODX__stSettings.datflashPath) / "Unpacked";
        rootPathStr = PDX__RootPath.string();
        boRootKnown = true;
    }
    return PDX__RootPath;
}

const char* PDX_GetRootPath() {
    PDX__GetRootPath();
    return rootPathStr.c_str();
}

void PDX__vForgetRootPath() {
    boPackagesKnown = false;
    validPackages.clear();
    archiveNames.clear();
    boRootKnown = false;
    PDX__RootPath.clear();
    rootPathStr.clear();
}

void PDX_vSetUnpackLimit(uint64_t bytes) { u64UnpackLimit = bytes; }

fs::path PDX__MakePackageRootName(const std::string& archive) {
    static const std::string fallbackDir = "Fallback";
    std::string name = fs::path(archive).filename().string();
    if (name.empty()) name = fallbackDir;
    return PDX__GetRootPath() / name;
}

void PDX__CreateDir(const std::string& path) {
    std::error_code ec;
    fs::create_directory(path, ec);
    if (ec) LOG_vError("PDX: can't create directory %s - %s", path.c_str(), ec.message().c_str());
}

bool PDX__boIsWorkDir(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return !name.empty() && name[0] == '.' &&
           (name.find(".unpacking-") != std::string::npos || name.find(".stale-") != std::string::npos);
}

bool PDX__boUnzipFile(const std::string& archive, const std::string& packageDir) {
    LOG_vInfo("PDX: Extracting %s", archive.c_str());
    ZIP_Reader zip;
    std::string error;
    if (!zip.boOpen(archive, &error)) {
        LOG_vError("PDX: can't open zip archive: %s", error.c_str());
        return false;
    }
    const std::string stamp = strArchiveStamp(archive, zip);
    const std::string name = fs::path(packageDir).filename().string();
    const fs::path workDir = pathWorkDir(name, "unpacking");
    std::error_code ec;
    if (abandoned) return false;
    bool ok = fs::create_directory(workDir, ec) && !ec;
    if (!ok) LOG_vError("PDX: can't create directory %s - %s", workDir.c_str(), ec.message().c_str());
    if (ok) ok = boExtractAll(zip, archive, workDir);
    if (!zip.boClose()) {
        LOG_vError("PDX: can't close zip");
        ok = false;
    }
    if (ok && stamp.empty()) {
        LOG_vError("PDX: can't read %s", archive.c_str());
        ok = false;
    }
    if (ok) {
        std::ofstream out(workDir / PDX_STAMP);
        out << stamp;
        out.close();
        if (!out) {
            LOG_vError("PDX: can't write %s", (workDir / PDX_STAMP).c_str());
            ok = false;
        }
    }
    if (!ok) {
        LOG_vError("PDX: extraction of %s failed, nothing unpacked", archive.c_str());
        fs::remove_all(workDir, ec);
        return false;
    }
    // A stale package directory goes first; the new one takes its place by a rename.
    if (fs::exists(fs::symlink_status(packageDir, ec)) && !boMoveAsideAndRemove(packageDir)) {
        fs::remove_all(workDir, ec);
        return false;
    }
    fs::rename(workDir, packageDir, ec);
    if (ec) {
        LOG_vError("PDX: can't move %s to %s - %s", workDir.c_str(), packageDir.c_str(), ec.message().c_str());
        fs::remove_all(workDir, ec);
        return false;
    }
    return true;
}

bool PDX_boUnpack(const std::string& archive) {
    const fs::path packageDir = PDX__MakePackageRootName(archive);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(packageDir, ec);
    if (ec && st.type() != fs::file_type::not_found) {
        LOG_vError("PDX: can't query %s - %s", packageDir.string().c_str(), ec.message().c_str());
        return false;
    }
    const bool exists = fs::exists(st);
    if (exists) {
        ZIP_Reader zip;
        std::string error;
        const std::string stamp = zip.boOpen(archive, &error) ? strArchiveStamp(archive, zip) : std::string();
        if (fs::is_directory(st) && !stamp.empty() && strReadStamp(packageDir) == stamp) {
            LOG_vError("PDX: Already unpacked: %s", packageDir.string().c_str());
            return true;
        }
        LOG_vWarning("PDX: %s does not match its archive, unpacking again", packageDir.string().c_str());
    }
    PDX__CreateDir(PDX_GetRootPath());
    if (PDX__boUnzipFile(archive, packageDir.string())) return true;
    // The copy that is there was unpacked from something else than the archive as it is now:
    // it must not be found and flashed in its place.
    if (exists) {
        LOG_vError("PDX: removing %s: it does not match its archive", packageDir.string().c_str());
        boMoveAsideAndRemove(packageDir);
    }
    return false;
}

void PDX_vRemoveLeftoverWorkDirs() {
    std::error_code ec;
    for (fs::directory_iterator it(PDX__GetRootPath(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!PDX__boIsWorkDir(name)) continue;
        // ".<package>.<kind>-<pid>-<n>": left behind when its run ended before cleaning up.
        const long long pid = pidOfWorkDir(name);
        // Only a process ID that can exist is asked for (a longer number is not a run's).
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == getpid() ||
            !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            continue;
        LOG_vWarning("PDX: removing %s left behind by an earlier run", it->path().string().c_str());
        std::error_code rec;
        fs::remove_all(it->path(), rec);
    }
}

void PDX_vAbandonUnpacking() {
    abandoned = true;
    // Nothing was unpacked while the unpack root is not known yet.
    if (!boRootKnown) return;
    // A second pass catches what an extraction still running created during the first.
    for (int pass = 0; pass < 2; ++pass) {
        std::error_code ec;
        for (fs::directory_iterator it(fs::path(rootPathStr), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!PDX__boIsWorkDir(name) || pidOfWorkDir(name) != getpid()) continue;
            std::error_code rec;
            fs::remove_all(it->path(), rec);
        }
    }
}

PDX_UnpackLock::PDX_UnpackLock() {
    // The datflash directory itself is locked: no file is added to it.
    const std::string dir = PDX__GetRootPath().parent_path().string();
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        LOG_vWarning("PDX: can't open %s for locking - %s", dir.c_str(), std::strerror(errno));
        return;
    }
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

PDX_UnpackLock::~PDX_UnpackLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

namespace {

// True when path lies inside the unpack root; *top receives its first component there.
bool boInsideUnpackRoot(const std::string& path, std::string* top) {
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(PDX__GetRootPath().lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return false;
    *top = rel.begin()->string();
    return true;
}

// True for a directory in the unpack root that the unpacker writes: the place of an archive
// found below the datflash root, or a copy carrying the unpacker's stamp.
bool boIsUnpackersPlace(const fs::path& dir) {
    return archiveNames.count(dir.filename().string()) != 0 || boHasStamp(dir);
}

}  // namespace

std::vector<std::string> PDX_vecChoosePackages(const std::vector<std::string>& archives) {
    std::map<std::string, std::vector<std::string>> byName;
    for (const std::string& a : archives) byName[PDX__MakePackageRootName(a).filename().string()].push_back(a);
    std::set<std::string> ambiguous;
    for (const auto& entry : byName) {
        if (entry.second.size() < 2) continue;
        LOG_vError("PDX: %s and %s both unpack into %s: neither is used", entry.second[0].c_str(),
                   entry.second[1].c_str(), (PDX__GetRootPath() / entry.first).c_str());
        ambiguous.insert(entry.first);
    }
    archiveNames.clear();
    for (const auto& entry : byName) archiveNames.insert(entry.first);
    // Archives outside the unpack root count; one inside it only while the folder holding it
    // counts: a valid package, or a folder the unpacker did not write (an archive inside a
    // withdrawn copy is withdrawn with it).
    validPackages.clear();
    for (bool grown = true; grown;) {
        grown = false;
        for (const std::string& a : archives) {
            const std::string name = PDX__MakePackageRootName(a).filename().string();
            std::string top;
            if (ambiguous.count(name) != 0 || validPackages.count(name) != 0) continue;
            if (boInsideUnpackRoot(a, &top) && validPackages.count(top) == 0 &&
                (PDX__boIsWorkDir(top) || boIsUnpackersPlace(PDX__GetRootPath() / top)))
                continue;
            validPackages.insert(name);
            grown = true;
        }
    }
    boPackagesKnown = true;

    // Copies that no archive stands behind any more are removed. Only what the unpacker wrote
    // goes: a folder put there by hand or by a station tool stays and is searched.
    std::error_code ec;
    for (fs::directory_iterator it(PDX__GetRootPath(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code sec;
        if (PDX__boIsWorkDir(name) || validPackages.count(name) != 0 || !it->is_directory(sec) || it->is_symlink(sec) ||
            !boIsUnpackersPlace(it->path()))
            continue;
        if (ambiguous.count(name) != 0) {
            LOG_vWarning("PDX: removing %s: more than one archive unpacks into it", it->path().c_str());
        } else {
            LOG_vWarning("PDX: removing %s: its archive is gone", it->path().c_str());
        }
        boMoveAsideAndRemove(it->path());
    }

    std::vector<std::string> chosen;
    for (const std::string& a : archives) {
        if (validPackages.count(PDX__MakePackageRootName(a).filename().string()) != 0) chosen.push_back(a);
    }
    return chosen;
}

bool PDX_boIsOwnFile(const std::string& pathInPackage) { return strNormalEntryName(pathInPackage) == PDX_STAMP; }

void PDX_vForgetPackages() {
    boPackagesKnown = false;
    validPackages.clear();
    archiveNames.clear();
}

bool PDX__boIsWithdrawn(const std::string& dir) {
    if (!boPackagesKnown) return false;
    const fs::path p(dir);
    if (p.parent_path().lexically_normal() != PDX__GetRootPath().lexically_normal()) return false;
    return validPackages.count(p.filename().string()) == 0 && boIsUnpackersPlace(p);
}
