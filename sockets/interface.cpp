/*
 * Checks and applies the single network interface that all sockets of a run use. InterfaceProblem
 * runs the checks once: the name exists, it matches any zone on the target, and a probe socket can
 * be bound to it. ScopedTarget adds the interface as the zone of a link-local IPv6 target so that
 * resolution picks that port. BindToInterface applies SO_BINDTODEVICE to each socket.
 */
#include "sockets/interface.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sockets {

namespace {

// The interface a zone names: a name, or an index as digits.
std::string ZoneInterface(const std::string& zone) {
    // An all-digit zone is read as an interface index and turned into its name. For an index of 0,
    // one above 32 bits or an unknown one, the digits are returned unchanged and will not match a
    // name.
    if (!zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos) {
        char name[IF_NAMESIZE] = {};
        const unsigned long long index = std::strtoull(zone.c_str(), nullptr, 10);
        if (index > 0 && index <= 0xFFFFFFFFull && if_indextoname(static_cast<unsigned>(index), name) != nullptr) return name;
    }
    return zone;
}

bool IsLinkLocalIpv6(const std::string& ip) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
    return IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_MC_LINKLOCAL(&v6);
}

int SetDevice(int fd, const std::string& name) {
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size()));
}

}  // namespace

std::string InterfaceProblem(const std::string& name, const std::string& targetIp) {
    // A name of IF_NAMESIZE characters or more cannot name an interface, so it is rejected before
    // the lookup.
    if (name.empty() || name.size() >= IF_NAMESIZE || if_nametoindex(name.c_str()) == 0)
        return "no network interface \"" + name + "\"";
    const size_t percent = targetIp.find('%');
    if (percent != std::string::npos) {
        const std::string zone = ZoneInterface(targetIp.substr(percent + 1));
        // A target such as fe80::1%eth1 checked against interface eth0 is refused here, before any
        // socket is made.
        if (zone != name) return "the target " + targetIp + " is on interface \"" + zone + "\", not on \"" + name + "\"";
    }
    // A probe socket of either family (a host may have only one of them).
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // IPv4 is tried first; an IPv6 socket is the fallback for a host without IPv4.
    if (fd < 0) fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket to try the interface with: ") + std::strerror(errno);
    const int rc = SetDevice(fd, name);
    // errno is saved before close() can overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc == 0) return std::string();
    if (err == EPERM || err == EACCES)
        return "binding sockets to interface \"" + name + "\" is not permitted (" + std::strerror(err) +
               "; needs CAP_NET_RAW on kernels before 5.7)";
    return "cannot bind sockets to interface \"" + name + "\": " + std::strerror(err);
}

std::string ScopedTarget(const std::string& targetIp, const std::string& name) {
    // Left as it is when no interface is set, when the target already has a zone, or when it is
    // not link-local IPv6. So fe80::1 with eth0 gives fe80::1%eth0, and an IPv4 target is
    // unchanged.
    if (name.empty() || targetIp.find('%') != std::string::npos || !IsLinkLocalIpv6(targetIp)) return targetIp;
    return targetIp + "%" + name;
}

unsigned InterfaceIndex(const std::string& name) { return name.empty() ? 0 : if_nametoindex(name.c_str()); }

bool BindToInterface(int fd, const std::string& name, const Flavor& flavor) {
    if (name.empty()) return true;
    if (SetDevice(fd, name) == 0) return true;
    const int err = errno;
    LogError(flavor, "Socket: binding to interface %s failed: %d - %s", name.c_str(), err, std::strerror(err));
    return false;
}

}  // namespace sockets
