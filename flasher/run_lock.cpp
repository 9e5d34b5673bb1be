#include "flasher/run_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flasher/cfg.h"
#include "logging/log.h"
#include "sockets/interface.h"

namespace {

// Numeric address text in its canonical form, an IPv4-mapped IPv6 address as the IPv4 address it
// stands for; anything else unchanged.
std::string LOCK__strCanonicalIp(const std::string& ip) {
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, text, sizeof text);
    if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return ip;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, text, sizeof text);
    }
    return inet_ntop(AF_INET6, &v6, text, sizeof text);
}

// The interface a zone names: a zone index ("%2") becomes the interface's name; a name, or an
// index no interface has, stays as it is.
std::string LOCK__strZoneInterface(const std::string& zone) {
    if (zone.empty() || zone.find_first_not_of("0123456789") != std::string::npos || zone.size() > 10) return zone;
    const unsigned long long index = std::strtoull(zone.c_str(), nullptr, 10);
    char name[IF_NAMESIZE] = {};
    if (index == 0 || index > 0xFFFFFFFFull || if_indextoname(static_cast<unsigned>(index), name) == nullptr) return zone;
    return name;
}

// A file name from the target text: letters, digits, '.' and '-' stay, a blank becomes '_',
// every other byte "%XX", so that two targets never share a file.
std::string LOCK__strFileName(const std::string& target) {
    std::string name = "kestrum_flasher.";
    for (const unsigned char c : target) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            name += static_cast<char>(c);
        } else if (c == ' ') {
            name += '_';
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    return name + ".lock";
}

std::string LOCK__strDefaultDir() {
    struct stat st;
    if (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && access("/run/lock", W_OK | X_OK) == 0) return "/run/lock";
    return "/tmp";
}

// The process that holds a lock on the open file, as the kernel knows it (/proc/locks); -1 when
// not known. Never what a file says: anyone who can write a file could name a false holder there.
long LOCK__lKernelHolder(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return -1;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiting lock's line has "->" after its number.
    // The device is the one of the file system that holds the inode, which under an overlay is
    // not the one stat() gives: a lone lock on the inode number is taken then.
    char line[256];
    long holder = -1, onInode = -1;
    int inodeMatches = 0;
    while (holder == -1 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], mode[16], type[16];
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, type, &pid, &devMajor, &devMinor,
                        &inode) != 7 ||
            std::strcmp(kind, "FLOCK") != 0 || inode != static_cast<unsigned long long>(st.st_ino) || pid <= 0)
            continue;
        if (devMajor == static_cast<unsigned>(major(st.st_dev)) && devMinor == static_cast<unsigned>(minor(st.st_dev))) {
            holder = pid;
        } else if (++inodeMatches == 1) {
            onInode = pid;
        }
    }
    if (holder == -1 && inodeMatches == 1) holder = onInode;
    std::fclose(locks);
    return holder;
}

}  // namespace

std::string LOCK_strDoipTarget(const std::string& interface, const std::string& ip, uint16_t port,
                               uint16_t logicalAddress) {
    const size_t percent = ip.find('%');
    std::string device = interface;
    if (device.empty() && percent != std::string::npos) device = LOCK__strZoneInterface(ip.substr(percent + 1));
    char tail[48];
    std::snprintf(tail, sizeof tail, " port %u address 0x%04X", static_cast<unsigned>(port),
                  static_cast<unsigned>(logicalAddress));
    return "doip " + (device.empty() ? std::string("*") : device) + " " + LOCK__strCanonicalIp(ip.substr(0, percent)) +
           tail;
}

std::string LOCK_strCanTarget(const std::string& channel, uint64_t physicalId, uint64_t responseId) {
    char ids[64];
    std::snprintf(ids, sizeof ids, " tx 0x%" PRIX64 " rx 0x%" PRIX64, physicalId, responseId);
    return "can " + channel + ids;
}

std::string LOCK_strPath(const std::string& target, const std::string& dir) {
    return (dir.empty() ? LOCK__strDefaultDir() : dir) + "/" + LOCK__strFileName(target);
}

namespace {

// The lock file of this run, removed when the run ends normally (the lock is still held then, so
// no other run can be between its open and its lock of it).
char LOCK__acHeldPath[4096];

void LOCK__vRemoveHeld() {
    if (LOCK__acHeldPath[0] != '\0') ::unlink(LOCK__acHeldPath);
}

// true when the descriptor is still the file at `path` (a run that ended removed it meanwhile).
bool LOCK__boStillThere(int fd, const std::string& path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

namespace {

// Opens the lock file read-only (flock needs no more): an existing file without O_CREAT, since a
// sticky folder with protected_regular refuses O_CREAT on a file of another user even where it
// exists; a missing one is created, and a file another run created meanwhile is opened.
int LOCK__iOpen(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT) return fd;
        // Readable by everyone: whoever runs next, as whichever user, must find it locked.
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            fchmod(fd, 0644);  // whatever the umask
            return fd;
        }
        if (errno != EEXIST) return fd;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

LOCK_tenResult LOCK_enTake(const std::string& target, const std::string& dir, long* holder, std::string* error,
                           bool shared) {
    *holder = -1;
    const std::string path = LOCK_strPath(target, dir);
    for (int attempt = 0;; ++attempt) {
        const int fd = LOCK__iOpen(path);
        if (fd < 0) {
            *error = path + " - " + std::strerror(errno);
            return LOCK_FAILED;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = path + " - not a regular file";
            ::close(fd);
            return LOCK_FAILED;
        }
        int rc;
        while ((rc = flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc == 0 && !LOCK__boStillThere(fd, path) && attempt < 100) {
            ::close(fd);  // locked a file its holder removed at its end: take the new one
            continue;
        }
        if (rc == 0) {
            // A shared lock's file stays: other runs may hold it still. An exclusive one goes at
            // the end (where this user may remove it).
            if (!shared && LOCK__acHeldPath[0] == '\0' && path.size() < sizeof LOCK__acHeldPath) {
                std::memcpy(LOCK__acHeldPath, path.c_str(), path.size() + 1);
                std::atexit(LOCK__vRemoveHeld);
            }
            return LOCK_TAKEN;  // the descriptor stays open, and the lock held, until the process ends
        }
        if (errno != EWOULDBLOCK) {
            *error = path + " - " + std::strerror(errno);
            ::close(fd);
            return LOCK_FAILED;
        }
        *holder = LOCK__lKernelHolder(fd);
        ::close(fd);
        return LOCK_BUSY;
    }
}

bool LOCK_boClaimTarget() {
    const bool ethernet = CFG_boIsUseEthRequest();
    const std::string interface = CFG_pcGetInterface();
    if (!interface.empty() && ethernet) {
        const std::string problem = sockets::InterfaceProblem(interface, CFG_pcGetTargetIP());
        if (!problem.empty()) {
            LOG_vError("CFG: --interface %s: %s", interface.c_str(), problem.c_str());
            return false;
        }
    } else if (!interface.empty()) {
        LOG_vWarning("CFG: --interface %s applies to DoIP (--use_eth) only; the CAN channel is %s", interface.c_str(),
                     CFG_pcGetCanChannel());
    }
    const std::string target =
        ethernet ? LOCK_strDoipTarget(interface, CFG_pcGetTargetIP(), CFG_u16GetTargetPort(), CFG_u16GetDoIPPhyTgtAddress())
                 : LOCK_strCanTarget(CFG_pcGetCanChannel(), CFG_u64GetTesterPhyReqId(), CFG_u64GetECURespId());
    // A run bound to an interface shares the address with runs on other interfaces (each reaches
    // its own ECU there) and holds its interface alone; a run on any interface holds the address
    // alone, since it may reach the ECU of any of them.
    std::string locks[2] = {target};
    bool shared[2] = {false, false};
    if (ethernet) {
        const std::string anyInterface =
            LOCK_strDoipTarget("*", CFG_pcGetTargetIP(), CFG_u16GetTargetPort(), CFG_u16GetDoIPPhyTgtAddress());
        if (anyInterface != target) {
            locks[0] = anyInterface;
            shared[0] = true;
            locks[1] = target;
        }
    }
    long holder = -1;
    std::string error;
    for (int i = 0; i < 2 && !locks[i].empty(); ++i) {
        switch (LOCK_enTake(locks[i], std::string(), &holder, &error, shared[i])) {
            case LOCK_TAKEN:
                continue;
            case LOCK_BUSY:
                if (holder > 0) {
                    LOG_vError("FLASH: %s is in use by the run of process %ld; one run per ECU", target.c_str(), holder);
                } else {
                    LOG_vError("FLASH: %s is in use by another run; one run per ECU", target.c_str());
                }
                return false;
            case LOCK_FAILED:
                break;
        }
        LOG_vError("FLASH: cannot lock %s: %s", target.c_str(), error.c_str());
        return false;
    }
    LOG_vInfo("FLASH: this run holds %s", target.c_str());
    return true;
}
