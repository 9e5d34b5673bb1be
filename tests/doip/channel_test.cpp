// doip::DoipChannel against an in-test DoIP entity on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "doip/doip_peer.h"
#include "doip/discovery_helpers.h"
#include "doip/wire/doip_channel.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The tester's logical address, which appears in payloads big-endian as the bytes 0x0E 0x80 (see
// the alive check and routing activation payloads checked below).
constexpr uint16_t kTester = 0x0E80;

// Each case sets up the peer's routing activation answer, then checks whether Open succeeds,
// whether the channel stays open and which line the log holds; the two cases with code 0x00 check
// two different lines logged for the same refusal.
TEST(DoipChannel, RoutingActivationOutcomes) {
    struct Case {
        const char* name;
        std::function<void(DoipPeer&)> setup;
        bool opens;
        // A substring the captured log must contain; some cases match the level and tag prefix
        // too, others only the message text.
        const char* line;
    };
    const Case cases[] = {
        {"success", [](DoipPeer&) {}, true, ": [DBG2   ] [KSTRMF] DOIP: Routing has been activated successfully"},
        {"confirmation needed", [](DoipPeer& p) { p.routingCode = 0x11; }, false,
         ": [DBG2   ] [KSTRMF] DOIP: Routing will be activated after a confirmation"},
        {"denied", [](DoipPeer& p) { p.routingCode = 0x00; }, false,
         ": [DBG2   ] [KSTRMF] RoutingActivationError: Routing Activation is denied by vehicle"},
        {"unknown source", [](DoipPeer& p) { p.routingCode = 0x00; }, false,
         ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: unknown source address"},
        {"eight bytes", [](DoipPeer& p) { p.routingPayloadLength = 8; }, false,
         ": [DBG2   ] [KSTRMF] RoutingActivationError: unexpected response length 8"},
        {"other tester", [](DoipPeer& p) { p.routingAddressDelta = 1; }, false,
         "RoutingActivationError: Responded address does not correspond source address"},
        {"wrong type", [](DoipPeer& p) { p.routingType = 0x8002; }, false,
         "RoutingActivationError: unexpected response type 0x8002"},
        // Alive checks before the answer are answered, and the wait for the answer goes on.
        {"alive checks first", [](DoipPeer& p) { p.aliveChecksBeforeRouting = 2; }, true,
         ": [DBG2   ] [KSTRMF] DOIP: Routing has been activated successfully"},
        {"alive check, then a refusal",
         [](DoipPeer& p) {
             p.aliveChecksBeforeRouting = 1;
             p.routingCode = 0x00;
         },
         false, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: unknown source address"},
    };
    // A fresh peer, log capture and channel per case, so no connection or log line carries over;
    // the capture is created before the channel so it records everything Open logs.
    for (const auto& c : cases) {
        DoipPeer peer;
        c.setup(peer);
        LogCapture log;
        doip::DoipChannel channel(kTester, nullptr);
        EXPECT_EQ(channel.Open(To(peer.port())), c.opens) << c.name;
        EXPECT_EQ(channel.isOpen(), c.opens) << c.name;  // a failed activation shuts the socket down
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        // Open must answer each alive check that arrives before the routing answer; every answer
        // carries only the tester address, 0x0E80 as two bytes.
        const size_t checks = static_cast<size_t>(peer.aliveChecksBeforeRouting);
        if (checks > 0) {
            ASSERT_TRUE(peer.waitFor(doip::kAliveCheckResponse, checks)) << c.name;
            for (const auto& m : peer.received()) {
                if (m.payloadType == doip::kAliveCheckResponse) {
                    EXPECT_EQ(m.payload, (Bytes{0x0E, 0x80})) << c.name;
                }
            }
        }
    }
}

// The channel is built with version 3 and opened over IPv6 loopback; the peer then holds exactly
// two messages, the routing activation request sent by Open and the alive check response.
TEST(DoipChannel, RequestsCarryTheConfiguredVersionOverIpv6) {
    DoipPeer peer("::1");
    doip::DoipChannel channel(kTester, nullptr, 3);
    ASSERT_TRUE(channel.Open(To(peer.port(), "::1")));
    channel.SendAlive();
    ASSERT_TRUE(peer.waitFor(doip::kAliveCheckResponse, 1));
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    // The routing activation request: source 0x0E80, activation type 0x00 and four zero reserved
    // bytes, 7 bytes in all.
    EXPECT_EQ(got[0].payload, (Bytes{0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(got[1].payload, (Bytes{0x0E, 0x80}));
}

// The handler gets the request's source s and target t and acknowledges with them swapped; an echo
// of the request that is full, cut to its first byte or empty is accepted, while an echo starting
// with 0x31 instead of 0x22 is rejected as belonging to another request.
TEST(DoipChannel, AcknowledgementChecks) {
    struct Case {
        const char* name;
        DoipPeer::DiagHandler reply;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {"full echo", [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes& u) { p.sendAck(true, t, s, 0, u); }, nullptr},
        {"short echo", [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes& u) { p.sendAck(true, t, s, 0, {u[0]}); },
         nullptr},
        {"no echo", [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes&) { p.sendAck(true, t, s, 0, {}); }, nullptr},
        {"other request", [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes&) { p.sendAck(true, t, s, 0, {0x31}); },
         "DOIP: received acknowledgment for unknown request"},
        {"negative", [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes& u) { p.sendAck(false, t, s, 3, u); },
         "DOIP: Unexpected payload type: 8003"},
        {"positive type, bad code",
         [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes& u) { p.sendAck(true, t, s, 3, u); },
         "DOIP: Response is not positive: 3"},
        {"four bytes",
         [](DoipPeer& p, uint16_t s, uint16_t t, const Bytes&) {
             // A positive acknowledgement with only the two addresses and no code byte, so its
             // payload is 4 bytes, built with version 2.
             Bytes payload;
             doip::PutU16(payload, t);
             doip::PutU16(payload, s);
             p.send(doip::BuildMessage(doip::kDiagnosticMessagePositiveAck, payload, 2));
         },
         "DOIP: Unexpected payload size: 4"},
    };
    for (const auto& c : cases) {
        DoipPeer peer;
        peer.onDiag = c.reply;
        doip::DoipChannel channel(kTester, nullptr);
        ASSERT_TRUE(channel.Open(To(peer.port())));
        // SendDiagMessage either returns true or throws std::runtime_error; the catch checks that
        // the case expected a failure and that the message matches exactly.
        try {
            EXPECT_TRUE(channel.SendDiagMessage({0x22, 0xF1, 0x87}, 0x1014));
            EXPECT_EQ(c.error, nullptr) << c.name;
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

// Nothing is sent first, so a 10 ms receive must throw TcpTimeout; the payload that follows begins
// with source 0x1014 and target 0x0E80 ahead of the UDS bytes.
TEST(DoipChannel, ReceivesMessagesAndReportsBrokenConnections) {
    DoipPeer peer;
    doip::DoipChannel channel(kTester, nullptr);
    ASSERT_TRUE(channel.Open(To(peer.port())));
    EXPECT_THROW(channel.ReceiveDoip(10), TcpTimeout);
    peer.sendDiag(0x1014, kTester, {0x62, 0xF1, 0x87, 0x01});
    DoipMessage m = channel.ReceiveDoip(2000);
    EXPECT_EQ(m.payloadType, doip::kDiagnosticMessage);
    EXPECT_EQ(m.payload, (Bytes{0x10, 0x14, 0x0E, 0x80, 0x62, 0xF1, 0x87, 0x01}));
    // Once the peer drops the connection the receive throws TcpConnectionBroken well before its
    // 2000 ms limit.
    peer.drop();
    EXPECT_THROW(channel.ReceiveDoip(2000), TcpConnectionBroken);
}

// A restore in Hook mode within a 5000 ms window connects again and repeats routing activation, so
// the peer counts two connections and two activation requests, and the channel can send
// afterwards.
TEST(DoipChannel, RestoreReconnectsWithinTheWindow) {
    DoipPeer peer;
    doip::DoipChannel channel(kTester, nullptr);
    channel.setRestoreWindow([] { return 5000; });
    ASSERT_TRUE(channel.Open(To(peer.port())));
    peer.drop();
    // Created after the drop so the capture holds only the restore's lines.
    LogCapture log;
    EXPECT_TRUE(channel.Restore(doip::DoipChannel::Hook));
    EXPECT_TRUE(log.contains("DoipChannel: Try to restore"));
    EXPECT_TRUE(channel.isOpen());
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(peer.count(doip::kRoutingActivationRequest), 2u);
    channel.SendAlive();
    EXPECT_TRUE(peer.waitFor(doip::kAliveCheckResponse, 1));
}

// Three channels share one peer; the first block's connection count of 1 shows that a window of 0
// makes no reconnect attempt and leaves the channel closed.
TEST(DoipChannel, RestoreFailures) {
    DoipPeer peer;
    {
        // Window 0: no attempt at all.
        doip::DoipChannel channel(kTester, nullptr);
        channel.setRestoreWindow([] { return 0; });
        ASSERT_TRUE(channel.Open(To(peer.port())));
        try {
            channel.Restore(doip::DoipChannel::Hook);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DoipChannel: connection is lost");
        }
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_FALSE(channel.isOpen());
    }
    {
        // The second constructor argument is the connect check; here it always says no, so the
        // restore throws.
        doip::DoipChannel channel(kTester, [] { return false; });
        ASSERT_TRUE(channel.Open(To(peer.port())));
        try {
            channel.Restore(doip::DoipChannel::Hook);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DoipChannel: connect hook is failed");
        }
    }
    {
        // The peer refuses routing: attempts repeat (with the pause) until the window ends.
        doip::DoipChannel channel(kTester, nullptr);
        channel.setRestoreWindow([] { return 300; });
        channel.setRetryDelay(100);
        ASSERT_TRUE(channel.Open(To(peer.port())));
        // Set after Open so the first activation succeeds and only the restore's attempts are
        // refused; with a 300 ms window and 100 ms pause the restore ends by throwing.
        peer.routingCode = 0x00;
        EXPECT_THROW(channel.Restore(doip::DoipChannel::Hook), std::runtime_error);
        EXPECT_GE(peer.count(doip::kRoutingActivationRequest), 3u);
    }
}

TEST(DoipChannel, RestoreAfterAnAnnouncementSkipsTheConnectCheck) {
    RestoreListenOnFreePort listen;
    DoipPeer peer;
    doip::DoipChannel channel(kTester, [] { return false; });
    channel.setRestoreWindow([] { return 5000; });
    ASSERT_TRUE(channel.Open(To(peer.port())));
    peer.drop();
    Announcer announcer(listen.port, {0x1014}, "127.0.0.1");
    EXPECT_TRUE(channel.Restore());
    EXPECT_EQ(peer.connections(), 2);
}

// Because the connect check returns false, each case's outcome depends only on whether an
// announcement from the target host with logical address 0x1014 arrives in the listen.
TEST(DoipChannel, RestoreListensOnlyForItsOwnEntity) {
    // The target is 127.0.0.1 with logical address 0x1014; the connect check says no, so a
    // restore succeeds only when the listening ends on the right announcement.
    const struct {
        const char* name;
        const char* from;
        std::vector<uint16_t> addresses;
        bool restores;
        const char* line;
    } cases[] = {
        {"own host and address", "127.0.0.1", {0x1014}, true, nullptr},
        {"another host", "::1", {0x1014}, false, "DoipChannel: announcement from ::1 ignored, not the target"},
        {"another logical address", "127.0.0.1", {0x2020}, false,
         "DoipChannel: announcement of logical address 0x2020 ignored, not the target"},
        {"another address, then its own", "127.0.0.1", {0x2020, 0x1014}, true, nullptr},
    };
    for (const auto& c : cases) {
        RestoreListenOnFreePort listen;
        DoipPeer peer;
        LogCapture log;
        doip::DoipChannel channel(kTester, [] { return false; });
        channel.setEntityAddress(0x1014);
        channel.setRestoreWindow([] { return 5000; });
        ASSERT_TRUE(channel.Open(To(peer.port())));
        peer.drop();
        // The announcer cycles through the addresses every 50 ms, so in the last case 0x1014
        // arrives within the 1 second listen.
        Announcer announcer(listen.port, c.addresses, c.from);
        if (c.restores) {
            EXPECT_TRUE(channel.Restore()) << c.name;
        } else {
            EXPECT_THROW(channel.Restore(), std::runtime_error) << c.name;
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        }
    }
}

// The listener cannot open with an invalid group; an IPv4 target still restores without logging
// the unavailable line, while the IPv6 target logs it and reconnects through the connect check,
// which returns true.
TEST(DoipChannel, RestoreWithoutAListenerStillReconnects) {
    // A listener that cannot be opened (here: a group that is no address, as when the host has
    // no IPv6): an IPv4 target is listened for over IPv4; an IPv6 one is restored without it.
    for (const char* target : {"127.0.0.1", "::1"}) {
        RestoreListenOnFreePort listen;
        // Changed after RestoreListenOnFreePort saved the settings, so its destructor puts the
        // group back too.
        doip::DoipChannel::restoreListen().group = "no-such-group";
        DoipPeer peer(target);
        LogCapture log;
        doip::DoipChannel channel(kTester, [] { return true; });
        channel.setRestoreWindow([] { return 5000; });
        ASSERT_TRUE(channel.Open(To(peer.port(), target)));
        peer.drop();
        EXPECT_TRUE(channel.Restore()) << target << "\n" << log.text();
        EXPECT_EQ(peer.connections(), 2) << target;
        EXPECT_EQ(log.contains("DoipChannel: announcement listener is unavailable, restoring without it"),
                  std::string(target) == "::1")
            << target << "\n" << log.text();
    }
}

// With no announcer the 1 second listen ends without a match, and the connect check returning true
// lets the restore connect again, giving two connections.
TEST(DoipChannel, RestoreWithoutAnnouncementFallsBackToTheConnectCheck) {
    RestoreListenOnFreePort listen;
    DoipPeer peer;
    doip::DoipChannel channel(kTester, [] { return true; });
    channel.setRestoreWindow([] { return 5000; });
    ASSERT_TRUE(channel.Open(To(peer.port())));
    EXPECT_TRUE(channel.Restore(doip::DoipChannel::ListenAnnouncement));
    EXPECT_EQ(peer.connections(), 2);
}

// A socket bound on ::1 takes a free port, which is released and reused as the listener's source
// port.
TEST(DoipChannel, ListenForOneAddress) {
    UdpSocket probe;
    sockets::SocketOptions o = To(9, "::1");
    o.bindSource = true;
    ASSERT_TRUE(probe.open(o));
    const uint16_t port = probe.localPort();
    probe.close();

    sockets::SocketOptions listen = To(9, "::1");
    listen.bindSource = true;
    listen.sourcePort = port;
    // Announcements cycle through 0x2000, 0x2000, 0x1014; listening for 0x1014 prints each
    // received announcement and stops after the match, so the output ends with the match's GID
    // line and its Logical Address line sits four lines from the end.
    Announcer announcer(port, {0x2000, 0x2000, 0x1014});
    std::vector<std::string> lines;
    EXPECT_TRUE(doip::DoipChannel::ListenVehicleAnnouncement(listen, 10, 0x1014,
                                                             [&](const std::string& l) { lines.push_back(l); }));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "GID:00 00 00 00 00 00");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Logical Address: 0x2000"), lines.end());
    EXPECT_EQ(lines[lines.size() - 4], "Logical Address: 0x1014");

    // Expected 0 never matches: the listener ends at its deadline, or when told to stop.
    int calls = 0;
    // The stop callback is consulted until it returns false on its third call, and the result is
    // false because address 0 is never matched.
    EXPECT_FALSE(doip::DoipChannel::ListenVehicleAnnouncement(listen, 0, 0, nullptr, [&] { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
    // An empty KeepGoing is called by the listener, and the std::bad_function_call it throws comes
    // out of ListenVehicleAnnouncement.
    EXPECT_THROW(doip::DoipChannel::ListenVehicleAnnouncement(listen, 1, 0, nullptr, doip::KeepGoing()),
                 std::bad_function_call);
}

TEST(DoipChannel, PollVehicleIdentityGetsTheAnswer) {
    // A responder answering identification requests from the tester's address.
    UdpSocket responder;
    // Bound to a free port; the thread reads with a 20 ms timeout so it notices stop soon after it
    // is set.
    sockets::SocketOptions r = To(9);
    r.bindSource = true;
    ASSERT_TRUE(responder.open(r));
    std::atomic<bool> stop{false};
    Bytes request;
    std::thread answer([&] {
        uint8_t buf[64];
        sockets::SocketAddress from;
        while (!stop) {
            int n = responder.readFrom(sizeof buf, buf, 20, from);
            if (n <= 0) continue;
            request.assign(buf, buf + n);
            const Bytes a = Announcement(0x1014);
            responder.writeTo(static_cast<int>(a.size()), a.data(), from);
        }
    });
    std::vector<std::string> lines;
    EXPECT_TRUE(doip::DoipChannel::PollVehicleIdentity(To(responder.localPort()), 5,
                                                       [&](const std::string& l) { lines.push_back(l); }));
    stop = true;
    answer.join();
    // Read after join, so the thread no longer writes it; the request is a bare header: version
    // 0x02, its inverse 0xFD, payload type 0x0001 and length 0.
    EXPECT_EQ(request, (Bytes{0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(lines.size(), 4u);
    // The 17-byte VIN printed as hex, the first three bytes set in Announcement and the rest zero.
    EXPECT_EQ(lines[1], "VIN:57 56 57 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

// RunHook appends the target address to the command, so under sh -c it arrives as $0; the script
// writes it to a fresh file and exits 3.
TEST(DoipChannel, HookRunsWithTheTargetAddressAndItsExitCode) {
    char name[] = "/tmp/kestrum_hookXXXXXX";
    int fd = mkstemp(name);
    ASSERT_NE(fd, -1);
    ::close(fd);
    const std::string file = name;
    LogCapture log;
    EXPECT_EQ(doip::RunHook("sh -c 'echo \"$0\" > " + file + "; exit 3'", "fd00::1"), 3);
    std::ifstream in(file);
    std::string arg;
    std::getline(in, arg);
    EXPECT_EQ(arg, "fd00::1");
    EXPECT_TRUE(log.contains(": [DBG3   ] [KSTRMF] Hook: Return Code: 3"));
    // The raw status 768 is the exit code 3 shifted left by 8; RunHook returns the 3.
    EXPECT_TRUE(log.contains("Hook: \"sh -c 'echo \"$0\" > " + file + "; exit 3' fd00::1\" : System Return: 768"));
    EXPECT_EQ(doip::RunHook("true", "127.0.0.1"), 0);
    // A hook ended by a signal never counts as success.
    EXPECT_NE(doip::RunHook("kill -9 $$ #", "127.0.0.1"), 0);
    std::remove(file.c_str());
}

// Lock-free, so safe in a signal handler; atomic, because the process-directed signal may be
// handled on any thread of the process (the logger's too), not necessarily before RunHook returns.
std::atomic<int> g_interrupts{0};

// An interrupt that arrives while a hook runs reaches the program's own handler (system() would
// ignore it in the caller for the hook's whole run, so a station's Ctrl-C would be lost).
TEST(DoipChannel, InterruptDuringAHookReachesTheHandler) {
    // The old SIGINT action is kept and put back at the end so later tests keep the default
    // behaviour.
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = [](int) { g_interrupts.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGINT, &sa, &old));
    g_interrupts = 0;
    // The hook sends SIGINT to its parent and then runs the no-op : with the appended address, so
    // its exit code is 0; the wait allows up to 10 s for the handler, and the count must be
    // exactly one.
    EXPECT_EQ(doip::RunHook("kill -INT $PPID; :", "127.0.0.1"), 0);
    EXPECT_TRUE(testsupport::waitUntil([] { return g_interrupts.load() >= 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(1, g_interrupts.load());
    sigaction(SIGINT, &old, nullptr);
}

}  // namespace
