/*
 * Provides POSIX socket helpers for the DoIP code: fd ownership, an address holder, poll waits,
 * numeric address resolution, a connect bounded to one second, address comparison and bind
 * helpers. Every error goes through the Flavor passed in. Its tool flag changes some message
 * texts, which connect errors count as pending, and which source address is bound. GetAddressInfo
 * resolves through ScopedTarget, so link-local targets follow the run's interface. When connect
 * rejects such an address without a zone, LogConnectError adds a hint naming what is missing.
 */
#include "sockets/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sockets/interface.h"

namespace sockets {

// Can be called repeatedly: fd_ is set to -1, so a second call does nothing.
void Socket::close() {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Hands the descriptor to the caller and gives up ownership; close() no longer touches it
// afterwards.
int Socket::move() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

SocketAddress::SocketAddress() : length(0) { std::memset(&storage, 0, sizeof storage); }

// A length beyond the storage is cut to its size. The storage is zeroed first so no bytes of a
// longer previous address remain.
void SocketAddress::set(const void* address, uint32_t len) {
    if (len > sizeof storage) len = sizeof storage;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, address, len);
    length = len;
}

// Returns the port in host byte order, or 0 for an empty address or any family other than IPv4 or
// IPv6.
uint16_t SocketAddress::port() const {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// A timeout gives false with alive still true. POLLHUP clears alive even when data is also
// readable, so the caller can read the last bytes and still see the hang-up.
bool IsDataAvailable(int fd, int timeoutMs, bool& alive, const Flavor& flavor) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    alive = true;
    if (rc == 0) return false;
    if (rc == 1) {
        alive = (p.revents & POLLHUP) == 0;
        return (p.revents & (POLLIN | POLLPRI)) != 0;
    }
    LogError(flavor, "Poll: poll failed: %d - %s", -1, strerror(errno));
    return false;
}

// This variant logs every false result: a timeout, a wake-up without readable data (only an error
// or hang-up), and a poll failure.
bool IsDataAvailable(int fd, int timeoutMs, const Flavor& flavor) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc == 0) {
        LogError(flavor, "Poll: reception timeout %d ms", timeoutMs);
        return false;
    }
    if (rc == 1) {
        if ((p.revents & (POLLIN | POLLPRI)) != 0) return true;
        LogError(flavor, "Poll: reception interrupted");
        return false;
    }
    int err = errno;
    LogError(flavor, "Poll: poll failed: %d - %s", err, strerror(err));
    return false;
}

// A timeout returns false without a log line; only a poll failure is logged.
bool IsSocketWritable(int fd, int timeoutMs, const Flavor& flavor) {
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc == 0) return false;
    if (rc == 1) return (p.revents & (POLLOUT | POLLPRI)) != 0;
    LogError(flavor, "Poll: poll failed: %d - %s", -1, strerror(errno));
    return false;
}

AddressInfo GetAddressInfo(const SocketOptions& options, int socktype, int protocol, const Flavor& flavor) {
    addrinfo hints{};
    // Numeric host and port only, so no DNS lookup happens; a host name fails here with the error
    // line below.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    const std::string port = std::to_string(options.targetPort);
    addrinfo* result = nullptr;
    const std::string target = ScopedTarget(options.targetIp, options.interface);
    int rc = getaddrinfo(target.c_str(), port.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
        LogError(flavor, "DOIP: invalid IP address and/or port specified: %s:%u . Error: %d - %s",
                 options.targetIp.c_str(), static_cast<unsigned>(options.targetPort), rc, gai_strerror(rc));
        // getaddrinfo can fail and still leave a list behind, so the list is freed here.
        if (result != nullptr) freeaddrinfo(result);
        return AddressInfo();
    }
    // The result list is handed to the returned AddressInfo; the empty AddressInfo above marks
    // failure.
    return AddressInfo(result);
}

// A null text gives the any-address. The port is stored in network byte order, and for a family
// other than IPv4 or IPv6 the address stays empty with length 0.
SocketAddress CreateSocketAddress(int family, const char* text, uint16_t port, const Flavor& flavor) {
    SocketAddress address;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        if (text != nullptr && inet_pton(AF_INET, text, &in->sin_addr) < 0) {
            int err = errno;
            LogError(flavor, "DOIP: inet_pton failed to transform address %s. Any is used. Error: %d - %s", text,
                     err, strerror(err));
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        }
        in->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        if (text != nullptr && inet_pton(AF_INET6, text, &in6->sin6_addr) < 0) {
            int err = errno;
            LogError(flavor, "DOIP: inet_pton failed to transform address %s. Any is used. Error: %d - %s", text,
                     err, strerror(err));
            in6->sin6_addr = in6addr_any;
        }
        in6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
    }
    return address;
}

namespace {

// Clears O_NONBLOCK again; false when that fails.
bool RestoreFlags(int fd, int flags) { return fcntl(fd, F_SETFL, flags) != -1; }

}  // namespace

namespace {

// The connect's own error line, and for a link-local IPv6 address without a zone what it needs.
void LogConnectError(int err, const sockaddr* address, const Flavor& flavor) {
    LogError(flavor, "Connect: Error %d - %s", err, strerror(err));
    // The extra hint applies only to EINVAL on an IPv6 link-local address whose scope id is 0,
    // that is, one given without a zone.
    if (err != EINVAL || address->sa_family != AF_INET6) return;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || in6->sin6_scope_id != 0) return;
    const std::string text = GetAddressOfSocketAddress(address);
    LogError(flavor, "Connect: %s is a link-local address: give its zone (%s%%eth0) or the interface (--interface)",
             text.c_str(), text.c_str());
}

}  // namespace

// Returns 0 once connected and -1 otherwise. The socket is non-blocking only for the connect: its
// flags are restored on success, and the wait for completion is limited to 1000 ms.
int NonblockingConnect(int fd, const sockaddr* address, int length, const Flavor& flavor) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    if (connect(fd, address, static_cast<socklen_t>(length)) == 0) return RestoreFlags(fd, flags) ? 0 : -1;
    int err = errno;
    // The tool counts only EINPROGRESS as a connect still in progress; the flasher also waits on
    // EAGAIN.
    const bool waiting = err == EINPROGRESS || (!flavor.tool && err == EAGAIN);
    if (!waiting) {
        LogConnectError(err, address, flavor);
        return -1;
    }
    LogDebug(flavor, 2, "Connect: In progress - wait connection");
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, 1000);
    if (rc == 0) {
        if (flavor.tool) {
            LogError(flavor, "Poll: reception timeout %d ms", 1000);
        } else {
            LogError(flavor, "Connect: no answer within %d ms - %s", 1000, strerror(ETIMEDOUT));
        }
        return -1;
    }
    if (rc == 1) {
        // A connection refused or unreachable wakes the poll as writable too: its error tells.
        int pending = 0;
        socklen_t size = sizeof pending;
        // SO_ERROR is read before revents, because a refused or unreachable connect also wakes
        // poll as writable; a nonzero value is the connect's own error.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
            LogConnectError(pending, address, flavor);
            return -1;
        }
        // Writable with no pending error means the connection is made.
        if ((p.revents & (POLLOUT | POLLPRI)) != 0) return RestoreFlags(fd, flags) ? 0 : -1;
        if (flavor.tool) LogError(flavor, "Poll: reception interrupted");
        return -1;
    }
    err = errno;
    // The tool logs errno as the number, while the flasher logs -1 with the errno text.
    LogError(flavor, "Poll: poll failed: %d - %s", flavor.tool ? err : -1, strerror(err));
    return -1;
}

// The buffers match the longest IPv4 (16) and IPv6 (46) text forms. The zone is not part of the
// text, and any other family gives an empty string.
std::string GetAddressOfSocketAddress(const sockaddr* address) {
    if (address == nullptr) return std::string();
    if (address->sa_family == AF_INET) {
        char text[16] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6) {
        char text[46] = {};
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
        return text;
    }
    return std::string();
}

bool AreEqualSocketAddress(const sockaddr* a, const sockaddr* b) {
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

bool ParseNumericAddress(const std::string& ip, SocketAddress& address) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // An empty string is rejected without calling getaddrinfo.
    if (ip.empty() || getaddrinfo(ip.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        if (result != nullptr) freeaddrinfo(result);
        return false;
    }
    address.set(result->ai_addr, static_cast<uint32_t>(result->ai_addrlen));
    freeaddrinfo(result);
    return true;
}

bool IsSameHost(const sockaddr* address, const std::string& ip) {
    if (address == nullptr) return false;
    // Resolved like the address a socket connects to, so a zone index ("fe80::1%eth0") is taken.
    SocketAddress host;
    if (!ParseNumericAddress(ip, host)) return false;
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = host.family() == AF_INET;
    const bool isV6 = host.family() == AF_INET6;
    if (isV4) v4 = reinterpret_cast<const sockaddr_in*>(host.get())->sin_addr;
    if (isV6) v6 = reinterpret_cast<const sockaddr_in6*>(host.get())->sin6_addr;
    if (address->sa_family == AF_INET)
        return isV4 && reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == v4.s_addr;
    if (address->sa_family != AF_INET6) return false;
    const in6_addr& sender = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (isV6) return std::memcmp(&sender, &v6, sizeof v6) == 0;
    // The IPv4 address is held in the last four bytes of a v4-mapped IPv6 address.
    return isV4 && IN6_IS_ADDR_V4MAPPED(&sender) && std::memcmp(sender.s6_addr + 12, &v4, 4) == 0;
}

namespace {

bool BindTo(int fd, const SocketAddress& local, const Flavor& flavor) {
    int yes = 1;
    // SO_REUSEADDR lets the port be bound again while an earlier socket on it is still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        int err = errno;
        LogError(flavor, "Socket: setsockopt failed: %d - %s", err, strerror(err));
        return false;
    }
    if (bind(fd, local.get(), local.length) != 0) {
        int err = errno;
        LogError(flavor, "Socket: bind failed: %d - %s", err, strerror(err));
        return false;
    }
    return true;
}

}  // namespace

bool ReuseAndBind(int fd, int family, const SocketOptions& options, const Flavor& flavor) {
    // An empty source IP binds to the any-address of the family.
    const char* text = options.sourceIp.empty() ? nullptr : options.sourceIp.c_str();
    return BindTo(fd, CreateSocketAddress(family, text, options.sourcePort, flavor), flavor);
}

// Always binds the any-address, so only the port is fixed.
bool ReuseAndBind(int fd, int family, uint16_t port, const Flavor& flavor) {
    return BindTo(fd, CreateSocketAddress(family, nullptr, port, flavor), flavor);
}

bool BindSource(int fd, int family, const SocketOptions& options, const Flavor& flavor) {
    // The tool fixes only the source port. The flasher also binds the configured source IP when
    // one is set.
    return flavor.tool ? ReuseAndBind(fd, family, options.sourcePort, flavor) : ReuseAndBind(fd, family, options, flavor);
}

}  // namespace sockets
