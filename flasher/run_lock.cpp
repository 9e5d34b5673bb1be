#include "flasher/run_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "flasher/cfg.h"
#include "logging/log.h"
#include "sockets/interface.h"

namespace {

// Numeric address text in its canonical form; anything else unchanged.
std::string LOCK__strCanonicalIp(const std::string& ip) {
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, text, sizeof text);
    if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, text, sizeof text);
    return ip;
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

// The process ID the holder wrote into the file; -1 when none is there (yet).
long LOCK__lReadHolder(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || *end != '\n' || pid <= 0) return -1;
    // A process that has ended left its ID behind: the new holder has not written its own yet.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? pid : -1;
}

}  // namespace

std::string LOCK_strDoipTarget(const std::string& interface, const std::string& ip, uint16_t port,
                               uint16_t logicalAddress) {
    const size_t percent = ip.find('%');
    std::string device = interface;
    if (device.empty() && percent != std::string::npos) device = ip.substr(percent + 1);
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

LOCK_tenResult LOCK_enTake(const std::string& target, const std::string& dir, long* holder, std::string* error) {
    *holder = -1;
    const std::string path = LOCK_strPath(target, dir);
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            *error = path + " - " + std::strerror(errno);
            return LOCK_FAILED;
        }
        // Whoever runs next, as whichever user, must be able to open the file to find it locked.
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0666) != 0666) fchmod(fd, 0666);
        int rc;
        while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc == 0 && !LOCK__boStillThere(fd, path) && attempt < 100) {
            ::close(fd);  // locked a file its holder removed at its end: take the new one
            continue;
        }
        if (rc == 0) {
            char text[32];
            const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
            if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
                // The lock holds all the same; a refused run then cannot name this process.
                LOG_vWarning("FLASH: cannot write the process ID into %s - %s", path.c_str(), std::strerror(errno));
            }
            if (LOCK__acHeldPath[0] == '\0' && path.size() < sizeof LOCK__acHeldPath) {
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
        // The holder writes its process ID right after taking the lock: give it a moment.
        for (int i = 0; i < 50 && (*holder = LOCK__lReadHolder(fd)) == -1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    long holder = -1;
    std::string error;
    switch (LOCK_enTake(target, std::string(), &holder, &error)) {
        case LOCK_TAKEN:
            LOG_vInfo("FLASH: this run holds %s", target.c_str());
            return true;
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
