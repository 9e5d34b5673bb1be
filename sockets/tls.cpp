#include "sockets/tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "sockets/tcp_socket.h"

namespace sockets {

namespace {

// TLS 1.2: ECDHE with ECDSA certificates only, each suite with authenticated encryption.
const char* const kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-CCM";
const char* const kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256";
// Longest wait for the peer to take more bytes of a write.
constexpr int kWriteStallMs = 30000;
const unsigned char kSessionIdContext[] = "kestrum-doip";
// Read and write buffers of a connection: a DoIP message of 65535 bytes of data and its records.
constexpr size_t kReadBufferBytes = 5 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);
constexpr long kWriteBufferBytes = static_cast<long>(kReadBufferBytes);

using Clock = std::chrono::steady_clock;

// OpenSSL's reason of the newest queued error, or `fallback`.
std::string LastReason(const char* fallback) {
    const unsigned long err = ERR_peek_last_error();
    const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : fallback;
}

// Waits for the descriptor to become readable (or writable); false when the time ran out.
// timeoutMs < 0 waits without limit.
bool WaitFor(int fd, bool forWrite, int timeoutMs) {
    for (;;) {
        pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the TLS call report the failure
    }
}

// Why a file cannot be read, in the system's words; empty when it can be opened for reading.
std::string UnreadableBecause(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return directory ? std::strerror(EISDIR) : std::string();
}

// The passphrase callback: a key is never unlocked by asking (a prompt would hang an
// unattended run, and standard input is the tool's request). Notes that one was wanted.
int RefusePassphrase(char*, int, int, void* asked) {
    if (asked != nullptr) *static_cast<bool*>(asked) = true;
    return -1;
}

// A certificate's subject (RFC 2253) and SHA-256 fingerprint into `info`.
void DescribePeer(X509* cert, TlsInfo& info) {
    if (cert == nullptr) return;
    info.peerSubject.clear();
    info.peerSha256.clear();
    BIO* out = BIO_new(BIO_s_mem());
    if (out != nullptr) {
        if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
            char* text = nullptr;
            const long length = BIO_get_mem_data(out, &text);
            if (text != nullptr && length > 0) info.peerSubject.assign(text, static_cast<size_t>(length));
        }
        BIO_free(out);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < length; ++i) {
            if (i > 0) info.peerSha256 += ':';
            info.peerSha256 += kHex[digest[i] >> 4];
            info.peerSha256 += kHex[digest[i] & 0x0F];
        }
    }
}

// What the connection negotiated.
TlsInfo Negotiated(SSL* ssl) {
    TlsInfo negotiated;
    negotiated.used = true;
    negotiated.version = SSL_get_version(ssl);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
    negotiated.cipher = name != nullptr ? name : (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "");
    negotiated.resumed = SSL_session_reused(ssl) == 1;
    DescribePeer(SSL_get0_peer_certificate(ssl), negotiated);
    return negotiated;
}

}  // namespace

// OpenSSL's callbacks, with access to the sessions and contexts they belong to.
struct TlsCallbacks {
    static int newSession(SSL* ssl, SSL_SESSION* session) {
        auto* context = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (context == nullptr) return 0;
        context->keepSession(session);
        return 1;  // the reference is kept
    }
    static void keylog(const SSL* ssl, const char* line) {
        auto* context = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (context != nullptr) context->writeKeylog(line);
    }
    // The ECU's certificate, once its chain is verified: where it lists IP addresses among its
    // subject alternative names, the target's must be one of them. A certificate without IP
    // names passes on its chain (and on the name check of SSL_set1_host, when one was asked).
    // The certificate is noted first, so that a refused one can be named.
    static int verify(int preverified, X509_STORE_CTX* store) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* session = ssl != nullptr ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
        if (session != nullptr && session->presented_.peerSha256.empty())
            DescribePeer(X509_STORE_CTX_get0_cert(store), session->presented_);
        if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (session == nullptr || session->peerIp_.empty() || cert == nullptr) return preverified;
        auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        bool listsAddresses = false;
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i)
            if (sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD) listsAddresses = true;
        GENERAL_NAMES_free(names);
        if (!listsAddresses || X509_check_ip_asc(cert, session->peerIp_.c_str(), 0) == 1) return 1;
        X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
        return 0;
    }
    // A HelloRequest or ClientHello after the handshake of a TLS 1.2 connection is an attempt
    // to renegotiate (TLS 1.3 has neither after its handshake, only tickets and key updates).
    static void message(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
        if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
        auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
        if (session == nullptr || !session->established_ || SSL_version(ssl) == TLS1_3_VERSION) return;
        const uint8_t type = static_cast<const uint8_t*>(buf)[0];
        if (type == SSL3_MT_HELLO_REQUEST || type == SSL3_MT_CLIENT_HELLO) session->renegotiation_ = true;
    }
};

namespace {

// Opens the key log for appending. It holds session secrets: created readable by its owner
// only, and an existing regular file loses any group and other access (its owner stays).
// A comment line (NSS key-log files allow them) is written at once, so that a file that takes
// nothing (a full disk, /dev/full) is told at start instead of losing the secrets in silence.
std::FILE* OpenKeylog(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        error = "TLS: cannot open the key-log file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        error = "TLS: cannot open the key-log file " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    errno = 0;
    if (std::fprintf(file, "# TLS session secrets from %s\n", stamp) < 0 || std::fflush(file) != 0) {
        error = "TLS: cannot write the key-log file " + path + ": " + (errno != 0 ? std::strerror(errno) : "write failed");
        std::fclose(file);
        return nullptr;
    }
    return file;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Create(const TlsSettings& settings, std::string& error) {
    // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a peer gone away must show up as a
    // failed write, not end the process (the programs ignore SIGPIPE already).
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    std::shared_ptr<TlsContext> context(new TlsContext(settings));
    SSL_CTX* ctx = SSL_CTX_new(settings.server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        error = "TLS: " + LastReason("cannot create a context");
        return nullptr;
    }
    context->ctx_ = ctx;
    SSL_CTX_set_app_data(ctx, context.get());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read() takes whatever has arrived, not a record header and then its body, and up to
    // a whole large DoIP message (four full records and more) rather than one record at a time:
    // system calls, not encryption, are most of what TLS adds to a download.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBufferBytes);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
        error = "TLS: cipher suites: " + LastReason("not available");
        return nullptr;
    }
    SSL_CTX_set_msg_callback(ctx, &TlsCallbacks::message);
    bool passphraseAsked = false;
    SSL_CTX_set_default_passwd_cb(ctx, &RefusePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &passphraseAsked);
    // A file that cannot be opened is told with the system's reason (OpenSSL's own is
    // "system lib"), one that can with OpenSSL's reason for its contents.
    auto fail = [&](const std::string& what, const std::string& file) {
        std::string reason = UnreadableBecause(file);
        if (reason.empty()) reason = LastReason("unreadable");
        ERR_clear_error();
        error = "TLS: cannot load " + what + " " + file + ": " + reason;
        return nullptr;
    };
    if (!settings.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1)
            return fail("the certificate", settings.certFile);
        const std::string& key = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (!passphraseAsked) return fail("the key", key);
            ERR_clear_error();
            error = "TLS: the key " + key + " is encrypted; a passphrase is never asked for: give the key unencrypted";
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) return fail("the key (it does not match the certificate)", key);
    } else if (settings.server) {
        error = "TLS: a server needs a certificate and its key";
        return nullptr;
    } else if (!settings.keyFile.empty()) {
        error = "TLS: a key without a certificate";
        return nullptr;
    }
    if (settings.server) {
        SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
        if (!settings.caFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1)
                return fail("the tester trust anchors", settings.caFile);
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.caFile.c_str());
            if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    } else {
        if (settings.caFile.empty()) {
            error = "TLS: no trust anchors to verify the peer with";
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1)
            return fail("the trust anchors", settings.caFile);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &TlsCallbacks::verify);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &TlsCallbacks::newSession);
    }
    if (!settings.keylogFile.empty()) {
        context->keylog_ = OpenKeylog(settings.keylogFile, error);
        if (context->keylog_ == nullptr) return nullptr;
        SSL_CTX_set_keylog_callback(ctx, &TlsCallbacks::keylog);
    }
    return context;
}

TlsContext::~TlsContext() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (keylog_ != nullptr) std::fclose(keylog_);
}

SSL_SESSION* TlsContext::takeSession() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (session_ == nullptr || SSL_SESSION_is_resumable(session_) != 1) return nullptr;
    SSL_SESSION_up_ref(session_);
    return session_;
}

void TlsContext::keepSession(SSL_SESSION* session) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (session_ != nullptr) SSL_SESSION_free(session_);
    session_ = session;
}

TlsInfo TlsContext::lastInfo() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
}

void TlsContext::setLastInfo(const TlsInfo& info) {
    std::lock_guard<std::mutex> guard(mutex_);
    last_ = info;
}

std::string TlsContext::lastFailure() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastFailure_;
}

void TlsContext::clearFailure() {
    if (!failed_.exchange(false)) return;
    std::lock_guard<std::mutex> guard(mutex_);
    lastFailure_.clear();
}

void TlsContext::reportFailure(const Flavor& flavor, const std::string& text) {
    bool repeated;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        repeated = text == lastFailure_;
        lastFailure_ = text;
        failed_ = true;
    }
    if (repeated) {
        LogDebug(flavor, 2, "%s", text.c_str());
    } else {
        LogError(flavor, "%s", text.c_str());
    }
}

void TlsContext::writeKeylog(const char* line) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (keylog_ == nullptr) return;
    std::fputs(line, keylog_);
    std::fputc('\n', keylog_);
    std::fflush(keylog_);
}

TlsSession::TlsSession(std::shared_ptr<TlsContext> context, int fd) : context_(std::move(context)), fd_(fd) {
    const int flags = fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    // A message is flushed whole (below), so nothing waits for Nagle's algorithm against the
    // peer's delayed acknowledgement.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(context_->native());
    if (ssl_ == nullptr) return;
    SSL_set_app_data(ssl_, this);
    // Records are written into a buffer in front of the socket and the buffer is flushed once
    // a message is complete: a large message (several records) then costs one write() as
    // in plain TCP, not one per record. OpenSSL flushes its own handshake messages and alerts.
    BIO* socketBio = BIO_new_socket(fd_, BIO_NOCLOSE);
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (socketBio != nullptr && buffered != nullptr && BIO_set_write_buffer_size(buffered, kWriteBufferBytes) == 1 &&
        BIO_up_ref(socketBio) == 1) {
        BIO_push(buffered, socketBio);
        SSL_set_bio(ssl_, socketBio, buffered);  // each holds one reference of the socket BIO
        return;
    }
    BIO_free(buffered);
    BIO_free(socketBio);
    SSL_set_fd(ssl_, fd_);
}

bool TlsSession::flush() {
    for (;;) {
        bool retry;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            BIO* out = SSL_get_wbio(ssl_);
            if (out == nullptr || BIO_flush(out) > 0) return true;
            retry = BIO_should_retry(out) != 0;
        }
        // The lock is not held while waiting, so reads go on.
        if (!retry || !WaitFor(fd_, true, kWriteStallMs)) return false;
    }
}

TlsSession::~TlsSession() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsSession::handshake(const std::string& peerIp, int timeoutMs, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ssl_ == nullptr) {
        error = LastReason("cannot create a session");
        return false;
    }
    if (context_->server()) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
        // The target's address as the certificate would list it (without a zone index).
        peerIp_ = peerIp.substr(0, peerIp.find('%'));
        const std::string& name = context_->peerName();
        if (!name.empty() && SSL_set1_host(ssl_, name.c_str()) != 1) {
            error = "the name " + name + " cannot be checked";
            return false;
        }
        if (SSL_SESSION* session = context_->takeSession()) {
            SSL_set_session(ssl_, session);
            SSL_SESSION_free(session);
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(ssl_);
        const int systemError = errno;
        if (r == 1) break;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_SYSCALL && systemError == EINTR) continue;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !WaitFor(fd_, e == SSL_ERROR_WANT_WRITE, static_cast<int>(left))) {
                if (!context_->server()) context_->setLastInfo(presented_);
                error = "no answer within " + std::to_string(timeoutMs) + " ms";
                return false;
            }
            continue;
        }
        // TLS not used; the certificate the ECU presented, if any, tells which entity it was.
        if (!context_->server()) context_->setLastInfo(presented_);
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            error = X509_verify_cert_error_string(verify);
            ERR_clear_error();
        } else if (e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
            // The TCP connection itself failed (a refused connect shows here first, as the
            // connect is not awaited to its end) or the peer closed it.
            if (systemError == ECONNREFUSED) {
                error = std::string("the connection was refused (") + std::strerror(systemError) + ")";
            } else if (systemError != 0) {
                error = std::string("the connection failed (") + std::strerror(systemError) + ")";
            } else {
                error = "the connection was closed during the handshake";
            }
        } else {
            error = LastReason("handshake failure");
        }
        return false;
    }
    established_ = true;
    context_->setLastInfo(Negotiated(ssl_));
    return true;
}

int TlsSession::receive(uint8_t* buffer, int capacity, int timeoutMs, const Flavor& flavor) {
    bool waited = false;
    for (;;) {
        int n;
        int e;
        std::string reason;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            // Nothing held inside TLS: wait for the descriptor first instead of a read that
            // finds nothing (the lock is not held while waiting, so writes go on).
            if (!waited && SSL_has_pending(ssl_) != 1) {
                guard.unlock();
                waited = true;
                if (!WaitFor(fd_, false, timeoutMs)) throw TcpTimeout(timeoutMs);
                continue;
            }
            ERR_clear_error();
            n = SSL_read(ssl_, buffer, capacity);
            // Records already taken from the socket go out in this call as well (a failure
            // among them shows at the next call).
            while (n > 0 && n < capacity && SSL_has_pending(ssl_) == 1) {
                const int more = SSL_read(ssl_, buffer + n, capacity - n);
                if (more <= 0) {
                    ERR_clear_error();
                    break;
                }
                n += more;
            }
            e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_SSL) reason = LastReason("TLS failure");
            if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        }
        if (renegotiation_) {
            LogError(flavor, "TLS: the peer attempted a renegotiation; connection dropped");
            throw TcpConnectionBroken();
        }
        if (n > 0) {
            context_->clearFailure();  // the connection works: a later failure is news again
            received_ = true;
            return n;
        }
        switch (e) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                if (timeoutMs == 0 || !WaitFor(fd_, e == SSL_ERROR_WANT_WRITE, timeoutMs)) throw TcpTimeout(timeoutMs);
                waited = true;
                continue;
            case SSL_ERROR_ZERO_RETURN:
                LogDebug(flavor, 2, "TLS: the peer closed the connection (close alert)");
                throw TcpConnectionBroken();
            case SSL_ERROR_SYSCALL:
                LogDebug(flavor, 2, "TLS: the connection ended inside a record or without a close alert");
                throw TcpConnectionBroken();
            default:
                // Before anything arrived, an alert is the peer refusing the handshake (a TLS
                // 1.3 server checks the tester's certificate after the client has finished).
                if (!received_ && !context_->server()) {
                    TlsInfo refused = presented_;
                    DescribePeer(SSL_get0_peer_certificate(ssl_), refused);
                    context_->setLastInfo(refused);
                }
                context_->reportFailure(flavor, "TLS: connection failed: " + (reason.empty() ? std::string("TLS failure") : reason));
                throw TcpConnectionBroken();
        }
    }
}

void TlsSession::write(int size, const uint8_t* data, const Flavor& flavor) {
    int done = 0;
    while (done < size) {
        int n;
        int e;
        std::string reason;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ERR_clear_error();
            n = SSL_write(ssl_, data + done, size - done);
            e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                reason = e == SSL_ERROR_SSL ? LastReason("TLS failure") : "the connection is broken";
        }
        if (n > 0) {
            done += n;
            continue;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(fd_, true, kWriteStallMs)) throw std::runtime_error("TLS: socket write() failed, because of a stalled peer");
            continue;
        }
        if (e == SSL_ERROR_WANT_READ) {
            WaitFor(fd_, false, 10);
            continue;
        }
        if (flavor.tool) throw std::runtime_error("TLS socket write() failed");
        throw std::runtime_error("TLS: socket write() failed, because of " + reason);
    }
    if (!flush()) {
        if (flavor.tool) throw std::runtime_error("TLS socket write() failed");
        throw std::runtime_error("TLS: socket write() failed, because of a stalled or broken connection");
    }
}

void TlsSession::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ssl_ != nullptr && established_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // our close alert; the peer's is not awaited
        BIO_flush(SSL_get_wbio(ssl_));  // once, without waiting
        ERR_clear_error();
    }
}

bool TlsSession::pending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

TlsInfo TlsSession::info() {
    std::lock_guard<std::mutex> guard(mutex_);
    return established_ ? Negotiated(ssl_) : TlsInfo{};
}

}  // namespace sockets
