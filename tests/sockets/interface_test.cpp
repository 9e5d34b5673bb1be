// One interface for every socket (--interface): the start check, the zone a link-local target
// gets, and sockets bound to the loopback interface. Separate ports with identical ECUs are
// proved in the VM (scripts/vm/guest_test_60_benches.sh).
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

#include "sockets/capture_flavor.h"
#include "sockets/interface.h"
#include "sockets/tcp_socket.h"
#include "sockets/udp_socket.h"

namespace {

TEST(Interface, StartCheckNamesWhatIsWrong) {
    // if_nametoindex gives the loopback interface's index, used to check that a numeric zone is
    // accepted like a name.
    const std::string loIndex = std::to_string(if_nametoindex("lo"));
    struct Case {
        std::string name, target, expected;  // expected: part of the problem, empty: none
    } cases[] = {
        {"lo", "127.0.0.1", ""},
        {"lo", "fe80::1", ""},
        {"lo", "fe80::1%lo", ""},
        {"lo", "fe80::1%" + loIndex, ""},  // a zone may be the index
        {"lo", "fe80::1%kestrum-x9", "the target fe80::1%kestrum-x9 is on interface \"kestrum-x9\", not on \"lo\""},
        {"kestrum-none0", "127.0.0.1", "no network interface \"kestrum-none0\""},
        {"lo-with-a-long-name0", "127.0.0.1", "no network interface"},
        {"", "127.0.0.1", "no network interface"},
    };
    // An empty expectation requires no problem at all; otherwise the problem text only has to
    // contain the expected part, so its wording may carry more.
    for (const Case& c : cases) {
        const std::string problem = sockets::InterfaceProblem(c.name, c.target);
        if (c.expected.empty()) {
            EXPECT_EQ(problem, "") << c.name << " " << c.target;
        } else {
            EXPECT_NE(problem.find(c.expected), std::string::npos) << c.name << " " << c.target << ": " << problem;
        }
    }
}

TEST(Interface, LinkLocalTargetsWithoutZoneGetTheInterfaces) {
    struct Case {
        const char* target;
        const char* name;
        const char* expected;
    } cases[] = {
        {"fe80::1", "eth1", "fe80::1%eth1"},
        {"FE80::a:b", "eth1", "FE80::a:b%eth1"},
        {"ff02::1", "eth1", "ff02::1%eth1"},  // link-local multicast (the announcements' group)
        {"fe80::1%eth2", "eth1", "fe80::1%eth2"},  // a zone given stays (the start check compares)
        {"fe80::1", "", "fe80::1"},
        {"fd00::1", "eth1", "fd00::1"},
        {"ff05::1", "eth1", "ff05::1"},
        {"192.168.50.100", "eth1", "192.168.50.100"},
        {"not-an-address", "eth1", "not-an-address"},
    };
    // Only link-local targets (fe80:: in any case, and ff02:: multicast) without a zone get "%"
    // plus the interface; a zone already given, an empty interface name, other addresses and text
    // that is no address come back unchanged.
    for (const Case& c : cases) EXPECT_EQ(sockets::ScopedTarget(c.target, c.name), c.expected) << c.target;
}

TEST(Interface, SocketsBoundToLoopbackWorkAndAnUnknownInterfaceIsRefused) {
    sockets::TcpListener listener;
    // Port 0 gives a free port, which listener.port() then reports.
    ASSERT_TRUE(listener.open("127.0.0.1", 0));
    sockets::SocketOptions tcp;
    tcp.targetIp = "127.0.0.1";
    tcp.targetPort = listener.port();
    tcp.interface = "lo";
    // The client socket is bound to "lo" and must still connect to the loopback listener; accept
    // waits up to 2000 ms.
    TCPSocket bound(CaptureFlasherFlavor());
    EXPECT_TRUE(bound.open(tcp));
    sockets::Socket accepted(listener.accept(2000));
    EXPECT_GE(accepted.fd(), 0);

    sockets::SocketOptions udp;
    udp.targetIp = "127.0.0.1";
    udp.targetPort = 9;
    // bindSource makes the receiver bind its own address on lo; its local port, not target port 9,
    // is where the sender below writes.
    udp.bindSource = true;
    udp.interface = "lo";
    UdpSocket receiver(CaptureFlasherFlavor());
    ASSERT_TRUE(receiver.open(udp));
    UdpSocket sender;
    sockets::SocketOptions to;
    to.targetIp = "127.0.0.1";
    to.targetPort = receiver.localPort();
    to.interface = "lo";
    ASSERT_TRUE(sender.open(to));
    const uint8_t data[3] = {1, 2, 3};
    uint8_t buffer[8];
    ASSERT_TRUE(sender.write(3, data));
    // The 3 bytes sent must arrive within 2000 ms, proving that both bound UDP sockets pass data
    // on lo.
    EXPECT_EQ(receiver.readAny(sizeof buffer, buffer, 2000), 3);

    // Each kind of socket with an unknown interface must fail to open and log the bind failure;
    // both objects are built each round, but only the one matching useTcp is opened.
    for (bool useTcp : {true, false}) {
        CapturedLines::clear();
        sockets::SocketOptions o = useTcp ? tcp : udp;
        o.interface = "kestrum-none0";
        TCPSocket t(CaptureFlasherFlavor());
        UdpSocket u(CaptureFlasherFlavor());
        EXPECT_FALSE(useTcp ? t.open(o) : u.open(o)) << useTcp;
        EXPECT_TRUE(CapturedLines::has("Error:Socket: binding to interface kestrum-none0 failed")) << useTcp;
    }
}

}  // namespace
