// UDP socket: remote-address check, any-sender reads, send failures, multicast membership.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sockets/capture_flavor.h"
#include "sockets/udp_socket.h"

namespace {

sockets::SocketOptions Options(const std::string& ip, uint16_t targetPort, uint16_t sourcePort, bool bind) {
    sockets::SocketOptions o;
    o.targetIp = ip;
    o.targetPort = targetPort;
    o.sourcePort = sourcePort;
    o.bindSource = bind;
    return o;
}

TEST(UdpSocket, AcceptsTheRemoteHostAndDropsOthers) {
    // Receiver tied to ::1; one sender on ::1, another on 127.0.0.1 (arrives as ::ffff:127.0.0.1).
    UdpSocket receiver(CaptureFlasherFlavor());
    // Port 9 only fills the target field; the port that matters is the one the system bound for
    // the receiver, read back next, which both senders aim at.
    ASSERT_TRUE(receiver.open(Options("::1", 9, 0, true)));
    const uint16_t port = receiver.localPort();
    ASSERT_NE(port, 0);

    // Neither sender binds its source, so each sends from whatever local port the system gives it.
    UdpSocket fromSame;
    ASSERT_TRUE(fromSame.open(Options("::1", port, 0, false)));
    UdpSocket fromOther;
    ASSERT_TRUE(fromOther.open(Options("127.0.0.1", port, 0, false)));
    const uint8_t data[3] = {1, 2, 3};
    uint8_t buf[41];

    // Cleared so that the log checks below see only lines from this exchange.
    CapturedLines::clear();
    ASSERT_TRUE(fromOther.write(3, data));
    EXPECT_EQ(receiver.read(sizeof buf, buf, 2000), 0);
    EXPECT_TRUE(CapturedLines::has("Error:UDP: address is not expected target ::1"));
    ASSERT_TRUE(fromOther.write(3, data));
    // readAny takes the same kind of datagram from any sender, here all 3 bytes.
    EXPECT_EQ(receiver.readAny(sizeof buf, buf, 2000), 3);
    ASSERT_TRUE(fromSame.write(3, data));
    EXPECT_EQ(receiver.read(sizeof buf, buf, 2000), 3);
    EXPECT_TRUE(CapturedLines::has("Debug:UDP: received datagram from the address ::1"));

    // With nothing queued, both reads return 0 once their 10 ms pass; after close, read still
    // returns 0 and write fails instead of throwing.
    EXPECT_EQ(receiver.read(sizeof buf, buf, 10), 0);  // nothing: 0 after the timeout
    EXPECT_EQ(receiver.readAny(sizeof buf, buf, 10), 0);
    receiver.close();
    EXPECT_EQ(receiver.read(sizeof buf, buf, 10), 0);
    EXPECT_FALSE(receiver.write(3, data));
}

TEST(UdpSocket, LongDatagramsAreCutToTheBuffer) {
    UdpSocket receiver;
    ASSERT_TRUE(receiver.open(Options("127.0.0.1", 9, 0, true)));
    UdpSocket sender;
    ASSERT_TRUE(sender.open(Options("127.0.0.1", receiver.localPort(), 0, false)));
    // A 60-byte datagram against a 41-byte buffer: readAny returns 41, never more than the buffer.
    std::vector<uint8_t> big(60, 0x11);
    ASSERT_TRUE(sender.write(static_cast<int>(big.size()), big.data()));
    uint8_t buf[41];
    EXPECT_EQ(receiver.readAny(sizeof buf, buf, 2000), 41);
    // Asked for, the real length of the cut datagram is told beside it.
    ASSERT_TRUE(sender.write(static_cast<int>(big.size()), big.data()));
    int length = 0;
    // The optional length pointer receives the datagram's full size, 60, while the return value
    // stays at the 41 bytes copied; for a 3-byte datagram both are 3.
    EXPECT_EQ(receiver.readAny(sizeof buf, buf, 2000, &length), 41);
    EXPECT_EQ(length, 60);
    ASSERT_TRUE(sender.write(3, big.data()));
    EXPECT_EQ(receiver.readAny(sizeof buf, buf, 2000, &length), 3);
    EXPECT_EQ(length, 3);
}

TEST(UdpSocket, FailedSendLogsCountAndSize) {
    for (bool tool : {false, true}) {
        CapturedLines::clear();
        UdpSocket sender(tool ? CaptureToolFlavor() : CaptureFlasherFlavor());
        ASSERT_TRUE(sender.open(Options("127.0.0.1", 9, 0, false)));
        // 70000 bytes exceed the largest payload one UDP datagram can carry, so the send fails and
        // write returns false.
        std::vector<uint8_t> tooBig(70000, 0);
        EXPECT_FALSE(sender.write(static_cast<int>(tooBig.size()), tooBig.data()));
        // The tool flavor logs under DOIP, the flasher flavor under UDP; both lines end with the
        // expected size.
        const std::string prefix = tool ? "Error:DOIP: datagram transmission failed (written "
                                        : "Error:UDP: datagram transmission failed (written ";
        EXPECT_TRUE(CapturedLines::has(prefix)) << tool;
        EXPECT_TRUE(CapturedLines::has(", expected 70000)"));
    }
}

TEST(UdpSocket, MulticastMembership) {
    CapturedLines::clear();
    UdpSocket notAGroup(CaptureFlasherFlavor());
    // ::1 is not a multicast group, so joining fails, open returns false and the descriptor is
    // left at -1.
    sockets::SocketOptions o = Options("::1", 9, 0, false);
    o.joinMulticast = true;
    EXPECT_FALSE(notAGroup.open(o));
    EXPECT_TRUE(CapturedLines::has("Error:UDP: setsockopt IPV6_ADD_MEMBERSHIP failed: "));
    EXPECT_EQ(notAGroup.fd(), -1);

    // The tool's build has no multicast step.
    UdpSocket tool(CaptureToolFlavor());
    EXPECT_TRUE(tool.open(o));

    // The all-nodes group: joined where the host has IPv6 multicast.
    UdpSocket group(CaptureFlasherFlavor());
    sockets::SocketOptions g = Options("FF02::1", 9, 0, true);
    g.joinMulticast = true;
    // Hosts without IPv6 multicast skip this check instead of failing.
    if (!group.open(g)) GTEST_SKIP() << "no IPv6 multicast on this host";
    EXPECT_NE(group.localPort(), 0);
}

TEST(UdpSocket, BindsAnyAddressOnTheSourcePort) {
    // The probe finds a free port and gives it back when it goes out of scope, so the next socket
    // can bind it.
    uint16_t port;
    {
        UdpSocket probe;
        ASSERT_TRUE(probe.open(Options("::1", 9, 0, true)));
        port = probe.localPort();
    }
    UdpSocket a;
    ASSERT_TRUE(a.open(Options("::1", 9, port, true)));
    EXPECT_EQ(a.localPort(), port);
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    // Though the target is ::1, the bound local address is the IPv6 any address.
    getsockname(a.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(std::memcmp(&local.sin6_addr, &in6addr_any, sizeof(in6_addr)), 0);
}

}  // namespace
