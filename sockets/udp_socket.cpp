/*
 * Drives one UDP datagram socket of DoIP discovery. open resolves the remote address, creates the
 * socket, binds it to an interface, optionally joins an IPv6 multicast group and binds a source
 * address, and only then stores the descriptor in fd_. Every read goes through readFrom, which
 * waits for data, records the sender in lastSender_ and can report a datagram's real length. read
 * keeps only datagrams from the remote host, while readAny takes any sender. Writes succeed only
 * when every byte went out.
 */
#include "sockets/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sockets/interface.h"

using sockets::LogDebug;
using sockets::LogError;

bool UdpSocket::open(const sockets::SocketOptions& options) {
    // Any earlier descriptor is closed first, so open can be called again on the same object.
    close();
    sockets::AddressInfo info = sockets::GetAddressInfo(options, SOCK_DGRAM, IPPROTO_UDP, *flavor_);
    if (!info) return false;
    LogDebug(*flavor_, 2, "UDP: bind %s source-port %d family %d", options.bindSource ? "true" : "false",
             static_cast<int>(options.sourcePort), info->ai_family);
    remote_.set(info->ai_addr, static_cast<uint32_t>(info->ai_addrlen));
    // The descriptor stays in the Socket wrapper until every later step succeeds; an early return
    // leaves fd_ at -1 from the close above.
    sockets::Socket sock(::socket(info->ai_family, SOCK_DGRAM, IPPROTO_UDP));
    if (sock.fd() == -1) {
        int err = errno;
        LogError(*flavor_, "UDP: socket failed: %d - %s", err, strerror(err));
        return false;
    }
    if (!sockets::BindToInterface(sock, options.interface, *flavor_)) return false;
    if (options.joinMulticast && !flavor_->tool) {
        ipv6_mreq group{};
        // The remote address is read as sockaddr_in6, so joining the group presumes the resolved
        // target is IPv6; the tool flavour never joins.
        group.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(remote_.get())->sin6_addr;
        group.ipv6mr_interface = sockets::InterfaceIndex(options.interface);
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            int err = errno;
            LogError(*flavor_, "UDP: setsockopt IPV6_ADD_MEMBERSHIP failed: %d - %s", err, strerror(err));
            return false;
        }
    }
    if (options.bindSource) {
        if (!sockets::BindSource(sock, info->ai_family, options, *flavor_)) return false;
    }
    fd_ = sock.move();
    LogDebug(*flavor_, 2, "UDP: datagram socket initialized successfully");
    return true;
}

int UdpSocket::readFrom(int size, uint8_t* buffer, int timeoutMs, sockets::SocketAddress& sender, int* datagramSize) {
    if (fd_ < 0) return 0;
    bool alive = true;
    // Waits at most timeoutMs; when nothing is readable, 0 is returned without touching sender.
    bool readable = flavor_->tool ? sockets::IsDataAvailable(fd_, timeoutMs, *flavor_)
                                  : sockets::IsDataAvailable(fd_, timeoutMs, alive, *flavor_);
    if (!readable) return 0;
    socklen_t len = sizeof sender.storage;
    // With MSG_TRUNC the kernel reports the datagram's real length, also when it was cut.
    ssize_t n = ::recvfrom(fd_, buffer, static_cast<size_t>(size), datagramSize != nullptr ? MSG_TRUNC : 0,
                           sender.get(), &len);
    // Keeps the length the kernel filled in, so comparisons and replies through writeTo use the
    // right address size.
    sender.length = len;
    lastSender_ = sender;
    if (datagramSize != nullptr) {
        *datagramSize = static_cast<int>(n);
        // Example: a 1500-byte datagram read into 512 bytes gives *datagramSize 1500 and a return
        // of 512; a failed recvfrom passes -1 through both.
        if (n > size) n = size;
    }
    return static_cast<int>(n);
}

int UdpSocket::read(int size, uint8_t* buffer, int timeoutMs) {
    sockets::SocketAddress sender;
    int n = readFrom(size, buffer, timeoutMs, sender);
    // Timeouts (0) and receive errors (-1) pass through unchanged.
    if (n < 1) return n;
    LogDebug(*flavor_, 2, "UDP: received datagram from the address %s",
             sockets::GetAddressOfSocketAddress(sender.get()).c_str());
    // A datagram from any other sender is dropped and reported as 0, the same as a timeout.
    if (sockets::AreEqualSocketAddress(sender.get(), remote_.get())) return n;
    LogError(*flavor_, "UDP: address is not expected target %s",
             sockets::GetAddressOfSocketAddress(remote_.get()).c_str());
    return 0;
}

int UdpSocket::readAny(int size, uint8_t* buffer, int timeoutMs, int* datagramSize) {
    sockets::SocketAddress sender;
    int n = readFrom(size, buffer, timeoutMs, sender, datagramSize);
    // Unlike read, a receive error (-1) also becomes 0 here.
    if (n < 1) return 0;
    LogDebug(*flavor_, 2, "UDP: received datagram from the address %s",
             sockets::GetAddressOfSocketAddress(sender.get()).c_str());
    return n;
}

bool UdpSocket::writeTo(int size, const uint8_t* data, const sockets::SocketAddress& to) {
    if (fd_ < 0) return false;
    // MSG_CONFIRM tells the kernel the neighbour is reachable, which spares a fresh neighbour
    // probe.
    ssize_t n = ::sendto(fd_, data, static_cast<size_t>(size), MSG_CONFIRM, to.get(), to.length);
    if (n == size) return true;
    LogError(*flavor_,
             flavor_->tool ? "DOIP: datagram transmission failed (written %lu, expected %lu)"
                           : "UDP: datagram transmission failed (written %lu, expected %lu)",
             static_cast<unsigned long>(n), static_cast<unsigned long>(size));
    return false;
}

bool UdpSocket::write(int size, const uint8_t* data) { return writeTo(size, data, remote_); }

void UdpSocket::close() {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

uint16_t UdpSocket::localPort() const {
    if (fd_ < 0) return 0;
    sockets::SocketAddress local;
    socklen_t len = sizeof local.storage;
    // Returns 0 both when closed and when getsockname fails.
    if (getsockname(fd_, local.get(), &len) != 0) return 0;
    return local.port();
}
