// TLS under the TCP socket: how the end of a TLS connection reads. A close alert, a record cut
// short, a stream that ends without a close alert and a renegotiation attempt are a broken
// connection (a restore follows), never silence; silence on a working connection is a timeout.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sockets/capture_flavor.h"
#include "sockets/tcp_socket.h"
#include "sockets/tls.h"
#include "support/tls_certs.h"

namespace {

using testsupport::TlsCert;

std::shared_ptr<sockets::TlsContext> Context(bool server) {
    sockets::TlsSettings settings;
    settings.server = server;
    if (server) {
        settings.certFile = TlsCert("ecu.pem");
        settings.keyFile = TlsCert("ecu.key");
    } else {
        settings.caFile = TlsCert("ca.pem");
    }
    std::string error;
    auto context = sockets::TlsContext::Create(settings, error);
    EXPECT_TRUE(context) << error;
    return context;
}

// Connects `client` over TLS to the listener on 127.0.0.1 (logs cleared first).
bool OpenTls(TCPSocket& client, const std::shared_ptr<sockets::TlsContext>& context, uint16_t port) {
    CapturedLines::clear();
    client.useTls(context);
    sockets::SocketOptions options;
    options.targetIp = "127.0.0.1";
    options.targetPort = port;
    return client.open(options);
}

struct EndCase {
    const char* name;
    bool tls12;                                     // the server speaks TLS 1.2 only
    std::function<void(SSL*, int)> server;          // after the handshake, on the server's thread
};

TEST(Tls, TheEndOfAConnectionIsABrokenConnection) {
    ASSERT_FALSE(testsupport::TlsCerts().empty()) << "the test certificates could not be made (openssl)";
    const std::vector<EndCase> cases = {
        {"close alert", false, [](SSL* s, int) { SSL_shutdown(s); }},
        {"stream ends without a close alert", false, [](SSL*, int fd) { ::shutdown(fd, SHUT_RDWR); }},
        {"record cut short", false,
         [](SSL*, int fd) {
             const uint8_t part[] = {0x17, 0x03, 0x03, 0x00, 0x64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
             ASSERT_EQ(::write(fd, part, sizeof part), static_cast<ssize_t>(sizeof part));
             ::shutdown(fd, SHUT_RDWR);
         }},
        {"renegotiation attempt", true,
         [](SSL* s, int) {
             SSL_clear_options(s, SSL_OP_NO_RENEGOTIATION);
             ASSERT_EQ(SSL_renegotiate(s), 1);
             SSL_do_handshake(s);  // sends the HelloRequest
         }},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto serverContext = Context(true);
        auto clientContext = Context(false);
        ASSERT_TRUE(serverContext && clientContext);
        if (c.tls12) SSL_CTX_set_max_proto_version(serverContext->native(), TLS1_2_VERSION);
        sockets::TcpListener listener;
        ASSERT_TRUE(listener.open("127.0.0.1", 0));
        std::thread server([&] {
            const int fd = listener.accept(10000);
            ASSERT_GE(fd, 0);
            SSL* s = SSL_new(serverContext->native());
            SSL_set_fd(s, fd);
            if (SSL_accept(s) == 1) {
                const uint8_t hello[] = {'h', 'i'};
                SSL_write(s, hello, sizeof hello);
                c.server(s, fd);
            }
            // Held open until the client has gone (a blocking read that ends with the client).
            uint8_t sink[64];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
            SSL_free(s);
            ::close(fd);
        });
        {
            TCPSocket client(CaptureFlasherFlavor());
            ASSERT_TRUE(OpenTls(client, clientContext, listener.port()));
            EXPECT_EQ(client.tlsInfo().version, c.tls12 ? "TLSv1.2" : "TLSv1.3");
            uint8_t buffer[16];
            int got = 0;
            while (got < 2) got += client.receive(buffer + got, 2 - got, 5000);
            EXPECT_EQ(buffer[0], 'h');
            EXPECT_THROW(
                for (;;) client.receive(buffer, sizeof buffer, 5000),  // tickets and the like are read first
                TcpConnectionBroken);
            if (c.tls12) {
                EXPECT_TRUE(CapturedLines::has("renegotiation"));
            }
        }
        server.join();
    }
}

TEST(Tls, SilenceOnAWorkingConnectionIsATimeout) {
    ASSERT_FALSE(testsupport::TlsCerts().empty());
    auto serverContext = Context(true);
    auto clientContext = Context(false);
    ASSERT_TRUE(serverContext && clientContext);
    sockets::TcpListener listener;
    ASSERT_TRUE(listener.open("127.0.0.1", 0));
    std::thread server([&] {
        const int fd = listener.accept(10000);
        ASSERT_GE(fd, 0);
        TCPSocket peer(fd);
        std::string error;
        ASSERT_TRUE(peer.acceptTls(serverContext, 10000, error)) << error;
        uint8_t request[4];
        peer.read(4, request, 10000);  // the client's request, sent after its timeout
        peer.write(4, request);
    });
    TCPSocket client;
    ASSERT_TRUE(OpenTls(client, clientContext, listener.port()));
    uint8_t buffer[4];
    EXPECT_THROW(client.read(4, buffer, 50), TcpTimeout);
    const uint8_t ping[4] = {1, 2, 3, 4};
    client.write(4, ping);
    client.read(4, buffer, 10000);
    EXPECT_EQ(buffer[3], 4);
    server.join();
}

// The suites offered: the four TLS 1.2 suites for ECDSA certificates and TLS 1.3's; a server
// that has only a suite without encryption, a CBC suite or an older protocol is refused.
TEST(Tls, OfferedSuitesAndVersions) {
    ASSERT_FALSE(testsupport::TlsCerts().empty());
    struct Case {
        const char* serverSuites;  // TLS 1.2 suites of the server (empty: TLS 1.3)
        int serverMaxVersion;
        std::string negotiated;    // standard name; empty: refused
    };
    const std::vector<Case> cases = {
        {"", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", TLS1_2_VERSION, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"ECDHE-ECDSA-AES128-CCM", TLS1_2_VERSION, "TLS_ECDHE_ECDSA_WITH_AES_128_CCM"},
        {"ECDHE-ECDSA-NULL-SHA:@SECLEVEL=0", TLS1_2_VERSION, ""},
        {"ECDHE-ECDSA-AES128-SHA256", TLS1_2_VERSION, ""},
        {"ALL:@SECLEVEL=0", TLS1_1_VERSION, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverSuites);
        auto serverContext = Context(true);
        auto clientContext = Context(false);
        ASSERT_TRUE(serverContext && clientContext);
        SSL_CTX_set_min_proto_version(serverContext->native(), c.serverMaxVersion == TLS1_1_VERSION ? TLS1_1_VERSION : 0);
        SSL_CTX_set_max_proto_version(serverContext->native(), c.serverMaxVersion);
        if (*c.serverSuites != '\0') {
            ASSERT_EQ(SSL_CTX_set_cipher_list(serverContext->native(), c.serverSuites), 1);
        }
        sockets::TcpListener listener;
        ASSERT_TRUE(listener.open("127.0.0.1", 0));
        std::thread server([&] {
            const int fd = listener.accept(10000);
            ASSERT_GE(fd, 0);
            TCPSocket peer(fd);
            std::string error;
            peer.acceptTls(serverContext, 10000, error);
        });
        {
            TCPSocket client(CaptureFlasherFlavor());
            const bool opened = OpenTls(client, clientContext, listener.port());
            EXPECT_EQ(opened, !c.negotiated.empty());
            if (opened) {
                EXPECT_EQ(client.tlsInfo().cipher, c.negotiated);
            } else {
                EXPECT_TRUE(CapturedLines::has("Error:TLS: handshake with 127.0.0.1 port")) << c.serverSuites;
            }
        }
        server.join();
    }
}

}  // namespace
