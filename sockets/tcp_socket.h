// TCP stream socket of DoIP: connect with a one-second limit, exact-length reads with a
// per-wait timeout, complete writes, lingering shutdown. Plus a small listening socket for
// the simulator and tests (servers adopt accepted descriptors into TCPSocket).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "sockets/sockets.h"
#include "sockets/tls.h"

// The peer ended the connection (hang-up seen by poll, or recv returned 0).
class TcpConnectionBroken : public std::runtime_error {
public:
    TcpConnectionBroken() : std::runtime_error("TCP: Connection is broken") {}
};

// Nothing arrived within one wait of `timeout` ms.
class TcpTimeout : public std::runtime_error {
public:
    explicit TcpTimeout(int timeoutMs) : std::runtime_error("TCP: socket poll() timed out"), timeout(timeoutMs) {}
    int timeout;
};

// recv failed with an error other than EINTR.
class TcpReadFailed : public std::runtime_error {
public:
    TcpReadFailed() : std::runtime_error("TCP: socket read() failed") {}
};

class TCPSocket {
public:
    explicit TCPSocket(const sockets::Flavor& flavor = sockets::FlasherFlavor()) : flavor_(&flavor) {}
    // Adopts a connected descriptor (for example one returned by TcpListener::accept).
    explicit TCPSocket(int connectedFd, const sockets::Flavor& flavor = sockets::FlasherFlavor())
        : fd_(connectedFd), flavor_(&flavor) {}
    ~TCPSocket() { shutdown(); }
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    // Resolves, creates, optionally binds, connects (1 s limit). false with a log line on failure.
    bool open(const sockets::SocketOptions& options);
    // Fills exactly `size` bytes; each wait for data lasts at most timeoutMs.
    // Throws TcpConnectionBroken, TcpTimeout or TcpReadFailed. size <= 0 does nothing.
    void read(int size, uint8_t* buffer, int timeoutMs);
    // Waits at most timeoutMs for data and takes whatever has arrived, up to `capacity` bytes
    // (at least one). Throws like read; TcpTimeout means that nothing was taken.
    // The flasher waits inside recv itself (receive timeout of the socket), the tool polls first.
    int receive(uint8_t* buffer, int capacity, int timeoutMs);
    // Sends the acknowledgement of what has been received at once instead of after the
    // delayed-ACK timer (Linux leaves quick-ACK mode again by itself).
    void acknowledgeNow();
    // Sends all bytes or throws std::runtime_error.
    void write(int size, const uint8_t* data);
    // Flasher: half-close, drain the peer for up to 1 s, close. Tool: shutdown and close at once.
    void shutdown();
    bool isAlive() const { return fd_.load() != -1; }
    int fd() const { return fd_.load(); }

    // TLS: the client context of every later open() (null: plain TCP). open() then completes
    // the handshake (peer certificate checked against the context's trust anchors and the
    // target address) before it returns true; a failure is logged with OpenSSL's reason.
    void useTls(std::shared_ptr<sockets::TlsContext> client) { tlsClient_ = std::move(client); }
    // Server side on an adopted descriptor: the handshake within timeoutMs; false with `error`.
    bool acceptTls(std::shared_ptr<sockets::TlsContext> server, int timeoutMs, std::string& error);
    // What the current connection negotiated (used = false for plain TCP).
    sockets::TlsInfo tlsInfo() const { return tls_ ? tls_->info() : sockets::TlsInfo{}; }
    // Bytes already taken from the descriptor and held inside TLS, which poll does not see.
    bool hasPending() const { return tls_ && tls_->pending(); }
    // Longest TLS handshake of open().
    static constexpr int kTlsHandshakeMs = 5000;

private:
    std::shared_ptr<sockets::TlsContext> tlsClient_;
    std::unique_ptr<sockets::TlsSession> tls_;  // set while the connection runs over TLS
    std::atomic<int> fd_{-1};
    const sockets::Flavor* flavor_;
    static constexpr int kNoReceiveTimeout = -1000000;
    int receiveTimeoutMs_ = kNoReceiveTimeout;  // receive timeout last given to the descriptor
};

namespace sockets {

// A listening TCP socket bound to a numeric address and port (0: a free port).
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener() { close(); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds with SO_REUSEADDR and listens. false with a log line on failure.
    bool open(const std::string& ip, uint16_t port, const Flavor& flavor = FlasherFlavor());
    // Descriptor of one accepted connection, or -1 when none came within timeoutMs.
    int accept(int timeoutMs);
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace sockets
