// Socket set-up of the CAN transport: option values and bytes as the kernel receives them.
#include <linux/can/bcm.h>
#include <linux/can/isotp.h>
#include <sys/ioctl.h>

#include "canif_fixture.h"

namespace canif_test {
namespace {

// The 12-byte ISO-TP options record as the kernel reads it.
std::vector<uint8_t> isotp_opts(uint32_t flags, uint32_t frame_txtime, uint8_t pad) {
    // Layout as the kernel reads it: flags in the first four bytes, frame_txtime in the next four,
    // then ext_address left 0, the transmit and receive padding bytes, and rx_ext_address left 0.
    std::vector<uint8_t> v(12, 0);
    std::memcpy(&v[0], &flags, 4);
    std::memcpy(&v[4], &frame_txtime, 4);
    v[9] = pad;   // txpad_content
    v[10] = pad;  // rxpad_content
    return v;
}

// Four zero bytes, the value expected for the STmin options.
const std::vector<uint8_t> kZero32 = {0, 0, 0, 0};

TEST_F(CanifTest, DefaultSetUpOpensBcmThenFunctionalThenPhysical) {
    configure([](CANIF_tstSettings& s) { s.channel = "vcan0"; });
    ASSERT_TRUE(CANIF_boInit());

    const auto sockets = kernel.of("socket");
    // With tester present enabled, three sockets open in a fixed order: broadcast manager first,
    // then functional, then physical ISO-TP.
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[0].a, PF_CAN);
    EXPECT_EQ(sockets[0].b, SOCK_DGRAM);
    EXPECT_EQ(sockets[0].c, CAN_BCM);
    for (int i : {1, 2}) {
        EXPECT_EQ(sockets[i].a, PF_CAN);
        EXPECT_EQ(sockets[i].b, SOCK_DGRAM);
        EXPECT_EQ(sockets[i].c, CAN_ISOTP);
    }
    const int bcm = sockets[0].fd, func = sockets[1].fd, phy = sockets[2].fd;
    const CANIF__tstSockets s = CANIF__stGetSockets();
    EXPECT_EQ(s.cyclic, bcm);
    EXPECT_EQ(s.func, func);
    EXPECT_EQ(s.phy, phy);

    // Broadcast manager: interface index by name, then connect.
    const auto ioctls = kernel.of("ioctl");
    // Each of the three sockets looks up the channel's interface index by name; the fake kernel
    // answers 7, which every address below must carry.
    ASSERT_EQ(ioctls.size(), 3u);
    for (const auto& c : ioctls) {
        EXPECT_EQ(c.a, static_cast<long>(SIOCGIFINDEX));
        EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), "vcan0");
    }
    const auto connects = kernel.of("connect");
    ASSERT_EQ(connects.size(), 1u);
    // Only the broadcast manager connects; the ISO-TP sockets are bound instead.
    EXPECT_EQ(connects[0].fd, bcm);
    EXPECT_EQ(address(connects[0]).can_family, AF_CAN);
    EXPECT_EQ(address(connects[0]).can_ifindex, 7);

    struct Expect {
        int fd;
        canid_t tx;
    };
    for (const Expect& e : {Expect{func, 0x700}, Expect{phy, 0x714}}) {
        SCOPED_TRACE(e.fd);
        const auto opts = kernel.options(e.fd, CAN_ISOTP_OPTS);
        ASSERT_EQ(opts.size(), 1u);
        EXPECT_EQ(opts[0].a, SOL_CAN_ISOTP);
        // Both ISO-TP sockets get the same options record with the default padding 0xAA; without
        // CAN FD no link-layer options are set.
        EXPECT_EQ(opts[0].bytes, isotp_opts(0x50C, 0, 0xAA));
        EXPECT_TRUE(kernel.options(e.fd, CAN_ISOTP_LL_OPTS).empty());
        const auto fc = kernel.options(e.fd, CAN_ISOTP_RECV_FC);
        ASSERT_EQ(fc.size(), 1u);
        // The flow-control record is three zero bytes, and only the receive STmin is set, to zero.
        EXPECT_EQ(fc[0].bytes, std::vector<uint8_t>({0, 0, 0}));
        EXPECT_TRUE(kernel.options(e.fd, CAN_ISOTP_TX_STMIN).empty());
        const auto rx_stmin = kernel.options(e.fd, CAN_ISOTP_RX_STMIN);
        ASSERT_EQ(rx_stmin.size(), 1u);
        EXPECT_EQ(rx_stmin[0].bytes, kZero32);
    }

    const auto binds = kernel.of("bind");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].fd, func);
    EXPECT_EQ(binds[1].fd, phy);
    EXPECT_EQ(address(binds[0]).can_family, AF_CAN);
    EXPECT_EQ(address(binds[0]).can_ifindex, 7);
    // Functional transmits on 0x700, physical on 0x714, and both listen on the same response id
    // 0x77E.
    EXPECT_EQ(address(binds[0]).can_addr.tp.tx_id, 0x700u);
    EXPECT_EQ(address(binds[0]).can_addr.tp.rx_id, 0x77Eu);
    EXPECT_EQ(address(binds[1]).can_addr.tp.tx_id, 0x714u);
    EXPECT_EQ(address(binds[1]).can_addr.tp.rx_id, 0x77Eu);

    const std::string text = log();
    // The log lines carry the descriptor numbers the fake kernel handed out, so the expected text
    // is built from the recorded sockets.
    EXPECT_NE(text.find("CANIF: Func Cyclic Init for \"vcan0\" successful SocketNum:" + std::to_string(bcm)),
              std::string::npos);
    EXPECT_NE(text.find("CANIF: Init Func for \"vcan0\" successful SocketNum:" + std::to_string(func) +
                        " Tx:0x700 Rx:0x77E"),
              std::string::npos);
    EXPECT_NE(text.find("CANIF: Init Phy for \"vcan0\" successful SocketNum:" + std::to_string(phy) +
                        " Tx:0x714 Rx:0x77E"),
              std::string::npos);

    CANIF_vDeinit();
    std::vector<int> closed;
    for (const auto& c : kernel.of("close")) closed.push_back(c.fd);
    // Deinit closes in the reverse order of opening and marks every descriptor -1.
    EXPECT_EQ(closed, std::vector<int>({phy, func, bcm}));
    const CANIF__tstSockets after = CANIF__stGetSockets();
    EXPECT_EQ(after.phy, -1);
    EXPECT_EQ(after.func, -1);
    EXPECT_EQ(after.cyclic, -1);
    // A second deinit finds all descriptors at -1 and closes nothing more.
    CANIF_vDeinit();  // nothing left to close
    EXPECT_EQ(kernel.of("close").size(), 3u);
}

TEST_F(CanifTest, OptionValuesFollowTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        uint32_t flags;
        uint32_t frame_txtime;
        uint8_t pad;
        bool tx_stmin;                 // CAN_ISOTP_TX_STMIN set (to 0)
        std::vector<uint8_t> ll;       // CAN_ISOTP_LL_OPTS bytes, empty: not set
        const char* ll_log;            // debug line, nullptr: none
    };
    // Each case parses a real command line; the first row holds the defaults the other rows differ
    // from.
    const Case cases[] = {
        {{}, 0x50C, 0, 0xAA, false, {}, nullptr},
        {{"--seperation_time_usec", "500"}, 0x58C, 500000, 0xAA, true, {}, nullptr},
        {{"--can_dynamic_flow_control"}, 0x250C, 0, 0xAA, false, {}, nullptr},
        {{"--can_padding_byte", "0x55"}, 0x50C, 0, 0x55, false, {}, nullptr},
        {{"--use_canfd", "72:64:1"}, 0x50C, 0, 0xAA, false, {72, 64, 1}, "CANIF: mtu: 72, tx_dl: 64, flags: 1"},
        {{"--use_canfd", "16:0:0"}, 0x50C, 0, 0xAA, false, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("defaults") : c.args[0]);
        // Calls from the earlier case are dropped and the interface reset, so each case sees
        // exactly one set-up.
        kernel.calls.clear();
        CANIF__vResetForTest();
        parseCommandLine(c.args);
        ASSERT_TRUE(CANIF_boInit());
        const CANIF__tstSockets s = CANIF__stGetSockets();
        for (int fd : {s.func, s.phy}) {
            const auto opts = kernel.options(fd, CAN_ISOTP_OPTS);
            ASSERT_EQ(opts.size(), 1u);
            EXPECT_EQ(opts[0].bytes, isotp_opts(c.flags, c.frame_txtime, c.pad));
            const auto ll = kernel.options(fd, CAN_ISOTP_LL_OPTS);
            if (c.ll.empty()) {
                EXPECT_TRUE(ll.empty());
            } else {
                ASSERT_EQ(ll.size(), 1u);
                EXPECT_EQ(ll[0].bytes, c.ll);
            }
            const auto tx = kernel.options(fd, CAN_ISOTP_TX_STMIN);
            // The transmit STmin is set only when a separation time is given, while the receive
            // STmin is set in every case.
            EXPECT_EQ(tx.size(), c.tx_stmin ? 1u : 0u);
            if (!tx.empty()) {
                EXPECT_EQ(tx[0].bytes, kZero32);
            }
            EXPECT_EQ(kernel.options(fd, CAN_ISOTP_RX_STMIN).size(), 1u);
        }
        if (c.ll_log != nullptr) {
            EXPECT_NE(log().find(c.ll_log), std::string::npos);
        } else {
            // Without CAN FD options no mtu line may appear anywhere in the log.
            EXPECT_EQ(log().find("CANIF: mtu:"), std::string::npos);
        }
    }
}

TEST_F(CanifTest, IdentifiersFrom0x800AreExtended) {
    struct Case {
        uint64_t value;
        canid_t kernel_id;
        const char* shown;
    };
    // 0x7FF is the largest 11-bit id and passes unchanged; from 0x800 on the id gets CAN_EFF_FLAG
    // for the kernel but is logged without it.
    const Case cases[] = {
        {0x7FF, 0x7FF, "0x7FF"},
        {0x800, 0x800 | CAN_EFF_FLAG, "0x800"},
        {0x18DA10F1, 0x18DA10F1 | CAN_EFF_FLAG, "0x18DA10F1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        kernel.calls.clear();
        CANIF__vResetForTest();
        configure([&c](CANIF_tstSettings& s) {
            s.testerPhysicalId = c.value;
            s.ecuResponseId = c.value;
            s.testerFunctionalId = c.value;
        });
        ASSERT_TRUE(CANIF_boInit());
        for (const auto& b : kernel.of("bind")) {
            EXPECT_EQ(address(b).can_addr.tp.tx_id, c.kernel_id);
            EXPECT_EQ(address(b).can_addr.tp.rx_id, c.kernel_id);
        }
        const std::string shown = std::string(" Tx:") + c.shown + " Rx:" + c.shown;
        // The plain settings name the channel canfd0, which is why that name appears in the
        // expected line.
        EXPECT_NE(log().find("CANIF: Init Phy for \"canfd0\" successful SocketNum:" +
                             std::to_string(CANIF__stGetSockets().phy) + shown),
                  std::string::npos);
    }
}

TEST_F(CanifTest, IdentifierWiderThan29BitsIsRefused) {
    // 0x100000714 needs 33 bits; init fails at the physical socket after the functional one is
    // already open, and the log names the rejected id.
    configure([](CANIF_tstSettings& s) { s.testerPhysicalId = 0x100000714; });
    EXPECT_FALSE(CANIF_boInit());
    EXPECT_EQ(CANIF__stGetSockets().phy, -1);
    EXPECT_NE(CANIF__stGetSockets().func, -1);
    EXPECT_NE(log().find("CANIF: Invalid CAN identifier 0x100000714"), std::string::npos);
}

TEST_F(CanifTest, TesterPresentDisabledOpensNoBroadcastManager) {
    // A cycle of 0 ms skips the broadcast manager: only two ISO-TP sockets are opened and the
    // cyclic descriptor stays -1.
    configure([](CANIF_tstSettings& s) { s.testerPresentCycleMs = 0; });
    ASSERT_TRUE(CANIF_boInit());
    for (const auto& c : kernel.of("socket")) EXPECT_EQ(c.c, CAN_ISOTP);
    EXPECT_EQ(kernel.of("socket").size(), 2u);
    EXPECT_EQ(CANIF__stGetSockets().cyclic, -1);
}

// Each failing kernel call: what init returns, which sockets stay open, and the perror text.
TEST_F(CanifTest, SetUpFailuresAreReportedAndCloseTheSocket) {
    struct Case {
        const char* name;
        std::function<void(CANIF_tstSettings&)> settings;
        std::function<int(const Call&)> fail;
        const char* perror_text;
        bool func_open, phy_open, bcm_open;
        size_t closes;
    };
    // Each row fails one kind of call; init succeeds only if all three sockets stay open, and
    // closes counts the sockets init closed again after the failure.
    const Case cases[] = {
        {"bcm socket", {}, [](const Call& c) { return c.fn == "socket" && c.c == CAN_BCM ? EACCES : 0; },
         "ERROR CANIF: Cyclic Func Setup Socket: : Permission denied", true, true, false, 0},
        {"bcm ioctl", {}, [](const Call& c) { return c.fn == "ioctl" && c.fd == 10 ? ENODEV : 0; },
         "ERROR CANIF: Cyclic Func Setup SIOCGIFINDEX: : No such device", true, true, false, 1},
        {"bcm connect", {}, [](const Call& c) { return c.fn == "connect" ? ENETDOWN : 0; },
         "ERROR CANIF: Cyclic Func Setup Connect: : Network is down", true, true, false, 1},
        {"isotp socket", {}, [](const Call& c) { return c.fn == "socket" && c.c == CAN_ISOTP ? EAFNOSUPPORT : 0; },
         "ERROR CANIF: Socket: Address family not supported by protocol", false, false, true, 0},
        {"ll opts", [](CANIF_tstSettings& s) { canFd(s, 72, 64, 1); },
         [](const Call& c) { return c.fn == "setsockopt" && c.b == CAN_ISOTP_LL_OPTS ? EINVAL : 0; },
         "ERROR CANIF: Unable to set socket options: : Invalid argument", false, false, true, 2},
        {"bind phy", {}, [](const Call& c) { return c.fn == "bind" && c.fd == 12 ? ENODEV : 0; },
         "ERROR CANIF: Bind: No such device", true, false, true, 1},
        // The results of these calls are not checked: set-up still succeeds.
        {"unchecked options", [](CANIF_tstSettings& s) { s.txStMinUs = 1; },
         [](const Call& c) { return c.fn == "setsockopt" && c.b != CAN_ISOTP_LL_OPTS ? EINVAL : 0; }, nullptr,
         true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel.calls.clear();
        // Descriptors restart at 10 and failures are cleared before configure, so the reset and
        // log set-up run untouched; the case's failure is armed only for init.
        kernel.next_fd = 10;
        kernel.fail = [](const Call&) { return 0; };
        CANIF__vResetForTest();
        configure(c.settings);
        kernel.fail = c.fail;
        // perror output goes to stderr, which is captured around init to compare with the expected
        // text.
        testing::internal::CaptureStderr();
        const bool ok = CANIF_boInit();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.func_open && c.phy_open && c.bcm_open);
        if (c.perror_text != nullptr) {
            EXPECT_NE(err.find(c.perror_text), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        const CANIF__tstSockets s = CANIF__stGetSockets();
        EXPECT_EQ(s.func != -1, c.func_open);
        EXPECT_EQ(s.phy != -1, c.phy_open);
        EXPECT_EQ(s.cyclic != -1, c.bcm_open);
        EXPECT_EQ(kernel.of("close").size(), c.closes);
    }
}

}  // namespace
}  // namespace canif_test
