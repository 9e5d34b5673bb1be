/*
 * Implements the TCP stream socket and the listening socket. open() resolves the target, creates
 * and binds the socket, connects and, when a TLS client context is set, completes the handshake;
 * only after all of that does it end the object's earlier connection and take over the new
 * descriptor. receive() is the single place that waits for data: it hands off to the TLS session
 * or calls recv, and read() builds exact-length reads from it. fd_ is atomic and shutdown() swaps
 * it to -1, so the connection is closed only once. TcpListener binds, listens and records the port
 * it actually got.
 */
#include "sockets/tcp_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "sockets/interface.h"

using sockets::LogDebug;
using sockets::LogError;

bool TCPSocket::open(const sockets::SocketOptions& options) {
    sockets::AddressInfo info = sockets::GetAddressInfo(options, SOCK_STREAM, IPPROTO_TCP, *flavor_);
    if (!info) return false;
    // The Socket owner closes the new descriptor on every early return below; only sock.move() at
    // the end hands it to fd_.
    sockets::Socket sock(::socket(info->ai_family, SOCK_STREAM, IPPROTO_TCP));
    if (sock.fd() == -1) {
        int err = errno;
        LogError(*flavor_, "TCP: socket failed: %d - %s", err, strerror(err));
        return false;
    }
    if (!sockets::BindToInterface(sock, options.interface, *flavor_)) return false;
    if (options.bindSource) {
        if (!sockets::BindSource(sock, info->ai_family, options, *flavor_)) return false;
    }
    if (sockets::NonblockingConnect(sock, info->ai_addr, static_cast<int>(info->ai_addrlen), *flavor_) == -1) {
        LogError(*flavor_, "TCP: connect failed");
        return false;
    }
    std::unique_ptr<sockets::TlsSession> tls;
    if (tlsClient_) {
        tls = std::make_unique<sockets::TlsSession>(tlsClient_, sock.fd());
        std::string error;
        if (!tls->handshake(options.targetIp, kTlsHandshakeMs, error)) {
            tlsClient_->reportFailure(*flavor_, "TLS: handshake with " + options.targetIp + " port " +
                                                    std::to_string(options.targetPort) + " failed: " + error);
            return false;
        }
    }
    shutdown();  // an earlier connection of this object is ended first
    // The cached timeout belonged to the old descriptor; resetting it makes the first flasher
    // receive() set SO_RCVTIMEO on the new one.
    receiveTimeoutMs_ = kNoReceiveTimeout;
    tls_ = std::move(tls);
    fd_ = sock.move();
    LogDebug(*flavor_, 2, "TCP: stream socket initialized successfully");
    return true;
}

void TCPSocket::read(int size, uint8_t* buffer, int timeoutMs) {
    // receive() returns at least one byte or throws, so the loop always advances; after a throw
    // the buffer holds `done` bytes but the count is lost.
    int done = 0;
    while (done < size) done += receive(buffer + done, size - done, timeoutMs);
}

bool TCPSocket::acceptTls(std::shared_ptr<sockets::TlsContext> server, int timeoutMs, std::string& error) {
    auto tls = std::make_unique<sockets::TlsSession>(std::move(server), fd_.load());
    if (!tls->handshake("", timeoutMs, error)) return false;
    tls_ = std::move(tls);
    return true;
}

int TCPSocket::receive(uint8_t* buffer, int capacity, int timeoutMs) {
    if (tls_) return tls_->receive(buffer, capacity, timeoutMs, *flavor_);
    const int fd = fd_.load();
    for (;;) {
        ssize_t n;
        // Tool path: poll with the full timeoutMs, and a hang-up also reads as not readable, so it
        // throws TcpTimeout.
        if (flavor_->tool) {
            if (!sockets::IsDataAvailable(fd, timeoutMs, *flavor_)) throw TcpTimeout(timeoutMs);
            n = ::recv(fd, buffer, static_cast<size_t>(capacity), 0);
        } else {
            // One blocking recv with the socket's receive timeout instead of poll + recv.
            if (timeoutMs != receiveTimeoutMs_ && timeoutMs != 0) {
                // A negative timeout waits without limit, as it does for poll.
                const int ms = timeoutMs < 0 ? 0 : timeoutMs;
                // Example: timeoutMs 2500 gives tv {2, 500000}; a negative timeout gives {0, 0},
                // which SO_RCVTIMEO treats as no limit.
                timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                // Caching skips the setsockopt on later calls with the same timeout.
                receiveTimeoutMs_ = timeoutMs;
            }
            // A zero timeout never touches SO_RCVTIMEO: MSG_DONTWAIT makes this recv return at
            // once, and EAGAIN is then a timeout.
            n = ::recv(fd, buffer, static_cast<size_t>(capacity), timeoutMs != 0 ? 0 : MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw TcpTimeout(timeoutMs);
        }
        if (n == 0) {
            if (!flavor_->tool) LogDebug(*flavor_, 2, "TCPSocket: recv returned zero");
            throw TcpConnectionBroken();
        }
        if (n < 0) {
            // An interrupted recv restarts the whole wait, so on the tool path a full timeoutMs
            // begins again.
            if (errno == EINTR) continue;
            // A reset or vanished peer is a broken connection, as when poll reports the hang-up.
            if (!flavor_->tool && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)) throw TcpConnectionBroken();
            throw TcpReadFailed();
        }
        return static_cast<int>(n);
    }
}

void TCPSocket::acknowledgeNow() {
    int one = 1;
    // The result is ignored; a failure only leaves delayed acknowledgement in place.
    setsockopt(fd_.load(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void TCPSocket::write(int size, const uint8_t* data) {
    if (tls_) return tls_->write(size, data, *flavor_);
    int done = 0;
    const int fd = fd_.load();
    while (done < size) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE signal.
        ssize_t n = ::send(fd, data + done, static_cast<size_t>(size - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0 || errno == EINTR) continue;
        if (flavor_->tool) throw std::runtime_error("TCP socket write() failed");
        throw std::runtime_error(std::string("TCP: socket write() failed, because of ") + strerror(errno));
    }
}

void TCPSocket::shutdown() {
    // The swap makes a second call, such as the destructor after an explicit shutdown, return at
    // the next line.
    const int fd = fd_.exchange(-1);
    if (fd == -1) return;
    if (tls_) tls_->close();  // the close alert goes out before the TCP end
    // The session leaves tls_ now but is freed only when this function returns, after the
    // descriptor is closed.
    std::unique_ptr<sockets::TlsSession> ended = std::move(tls_);
    if (flavor_->tool) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return;
    }
    // Lingering shutdown: the peer sees an orderly end of stream and gets up to one second
    // to close its side; whatever it still sends is discarded.
    ::shutdown(fd, SHUT_WR);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // The budget is recomputed from the deadline after each recv: if 300 ms have passed, the next
    // poll waits 700 ms.
    int left = 1000;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Stops on timeout, a poll error, or a hang-up with no data left to read.
        if (poll(&p, 1, left) != 1 || (p.revents & (POLLIN | POLLPRI)) == 0) break;
        uint8_t discard[512];
        if (::recv(fd, discard, sizeof discard, 0) <= 0) break;
        left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left < 1) break;
    }
    ::close(fd);
}

namespace sockets {

bool TcpListener::open(const std::string& ip, uint16_t port, const Flavor& flavor) {
    // Any earlier listening socket is dropped even if this open fails.
    close();
    SocketOptions options;
    options.targetIp = ip;
    options.targetPort = port;
    AddressInfo info = GetAddressInfo(options, SOCK_STREAM, IPPROTO_TCP, flavor);
    if (!info) return false;
    Socket sock(::socket(info->ai_family, SOCK_STREAM, IPPROTO_TCP));
    if (sock.fd() == -1) {
        int err = errno;
        LogError(flavor, "TCP: socket failed: %d - %s", err, strerror(err));
        return false;
    }
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Up to 8 pending connections may queue before accept() takes them.
    if (bind(sock, info->ai_addr, info->ai_addrlen) != 0 || listen(sock, 8) != 0) {
        int err = errno;
        LogError(flavor, "Socket: bind failed: %d - %s", err, strerror(err));
        return false;
    }
    SocketAddress local;
    socklen_t len = sizeof local.storage;
    // With port 0 the system picked a free port; getsockname reveals it, and port() gives it in
    // host order.
    getsockname(sock, local.get(), &len);
    local.length = len;
    port_ = local.port();
    fd_ = sock.move();
    return true;
}

int TcpListener::accept(int timeoutMs) {
    if (fd_ == -1) return -1;
    pollfd p{fd_, POLLIN, 0};
    // -1 covers a timeout, a poll error and a wakeup without POLLIN; ::accept itself can still
    // return -1.
    if (poll(&p, 1, timeoutMs) != 1 || (p.revents & POLLIN) == 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
}

void TcpListener::close() {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace sockets
