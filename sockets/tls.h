// TLS under a TCP connection (OpenSSL), shared by the flasher, the tool and the simulator.
//
// A TlsContext holds what every connection of one side shares: the trust anchors, the own
// certificate and key, the offered versions and suites, the key-log file and, for a client,
// the last session for resumption. A TlsSession is one connection's TLS state on a connected
// descriptor; TCPSocket reads and writes through it once it is set, so that everything above
// the socket is the same with and without TLS.
//
// Offered: TLS 1.2 and 1.3 only. TLS 1.2 suites: ECDHE-ECDSA with AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305 and AES-128-CCM; TLS 1.3: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and
// AES-128-CCM. Never a suite without encryption. Peer certificates are always verified
// against the trust anchors. A client also checks the ECU's certificate against the target:
// one that lists IP addresses must list the target's (one without is taken on its chain, as a
// vehicle's certificate names the vehicle, not an address given by DHCP), and the name given
// as `peerName`, when set, must match its DNS names (its common name where it has none).
// Renegotiation is refused and an attempt ends the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sockets/flavor.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace sockets {

struct TlsSettings {
    bool server = false;
    // Client: the trust anchors of the peer's chain (required). Server: the trust anchors of
    // tester certificates; set, a tester must present a certificate that chains to them.
    std::string caFile;
    std::string certFile;    // own certificate (chain) in PEM; a server needs one
    std::string keyFile;     // its private key in PEM
    std::string keylogFile;  // session secrets in the NSS key-log format; empty: none
    std::string peerName;    // client: the name the ECU's certificate must carry; empty: none
};

// What a connection negotiated.
struct TlsInfo {
    bool used = false;
    std::string version;  // "TLSv1.2", "TLSv1.3"
    std::string cipher;   // standard suite name, e.g. "TLS_AES_128_GCM_SHA256"
    bool resumed = false;
    // The peer's certificate (also of a refused handshake, where it presented one): its
    // subject (RFC 2253) and SHA-256 fingerprint ("AB:CD:..", as openssl x509 -fingerprint).
    std::string peerSubject;
    std::string peerSha256;
};

class TlsContext {
public:
    // Builds the context; null with `error` set when a file cannot be loaded, the key is
    // encrypted (no passphrase is ever asked for) or the key log cannot be written.
    static std::shared_ptr<TlsContext> Create(const TlsSettings& settings, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    bool server() const { return settings_.server; }
    const std::string& peerName() const { return settings_.peerName; }
    SSL_CTX* native() const { return ctx_; }
    // Client: the session of the last connection, offered for resumption (may be null).
    SSL_SESSION* takeSession();
    void keepSession(SSL_SESSION* session);
    // What the last handshake negotiated (used false when it failed).
    TlsInfo lastInfo() const;
    void setLastInfo(const TlsInfo& info);
    // Logs a handshake or connection failure as an error once; the same text again (a
    // connection retried in a loop) goes to debug level 2, until a connection carries data.
    void reportFailure(const Flavor& flavor, const std::string& text);
    // The text of the last failure since data last arrived or clearFailure; empty: none.
    std::string lastFailure() const;
    void clearFailure();
    // Appends one key-log line (called by OpenSSL).
    void writeKeylog(const char* line);

private:
    explicit TlsContext(const TlsSettings& settings) : settings_(settings) {}
    TlsSettings settings_;
    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    SSL_SESSION* session_ = nullptr;
    TlsInfo last_;
    std::string lastFailure_;
    std::atomic<bool> failed_{false};
    std::FILE* keylog_ = nullptr;
};

// One connection's TLS over a connected descriptor, which it sets non-blocking. All calls on
// the session are serialised by its own lock, so one thread may read while another writes.
class TlsSession {
public:
    TlsSession(std::shared_ptr<TlsContext> context, int fd);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Completes the handshake within timeoutMs. `peerIp` (client only, may be empty): the
    // numeric address a certificate that lists addresses must name. false with `error` set to
    // OpenSSL's reason.
    bool handshake(const std::string& peerIp, int timeoutMs, std::string& error);
    // As TCPSocket::receive: TcpTimeout when nothing came within one wait of timeoutMs;
    // TcpConnectionBroken on a close alert, a truncated stream, a renegotiation attempt or any
    // other TLS failure (its reason is logged through `flavor` first).
    int receive(uint8_t* buffer, int capacity, int timeoutMs, const Flavor& flavor);
    // Writes everything or throws std::runtime_error.
    void write(int size, const uint8_t* data, const Flavor& flavor);
    // Sends the close alert (without waiting for the peer's).
    void close();
    // Decrypted bytes or unprocessed records held inside the session (poll does not see them).
    bool pending();
    TlsInfo info();

private:
    // Writes what the write buffer holds (waiting for a slow peer as a write does); false
    // when the connection is broken or stalled.
    bool flush();
    std::shared_ptr<TlsContext> context_;
    int fd_;
    SSL* ssl_ = nullptr;
    std::mutex mutex_;
    bool established_ = false;
    std::atomic<bool> renegotiation_{false};
    std::string peerIp_;  // the target's address, checked against the certificate's IP names
    TlsInfo presented_;   // client: the certificate the peer presented (not `used`)
    std::atomic<bool> received_{false};  // application data has arrived
    friend struct TlsCallbacks;
};

}  // namespace sockets
