// Periodic tester present through the broadcast manager: the exact bytes of TX_SETUP and TX_DELETE.
#include <linux/can/bcm.h>

#include "canif_fixture.h"

namespace canif_test {
namespace {

// Byte positions of the broadcast-manager head, written out by hand for the two ABIs the
// flasher runs on: 32-bit ARM (long of 4 bytes: 40-byte head) and 64-bit (56-byte head).
struct HeadLayout {
    size_t opcode, flags, count, ival1, ival2, can_id, nframes, size, timeval_field;
};
// The layout follows the width of long: 8 bytes gives the 56-byte head with 16-byte timevals,
// otherwise the 40-byte head with 8-byte timevals.
constexpr HeadLayout kLayout = sizeof(long) == 8 ? HeadLayout{0, 4, 8, 16, 32, 48, 52, 56, 8}
                                                 : HeadLayout{0, 4, 8, 12, 20, 28, 32, 40, 4};

void put(std::vector<uint8_t>& v, size_t at, uint64_t value, size_t width) {
    // Writes the lowest width bytes of value at offset at, lowest byte first; at + width must lie
    // inside v.
    for (size_t i = 0; i < width; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));  // little endian
}

// Builds a head with only opcode, flags, the ival2 interval, can_id and nframes filled; count and
// ival1 stay zero, and each timeval half is as wide as long.
std::vector<uint8_t> head_bytes(uint32_t opcode, uint32_t flags, uint64_t sec, uint64_t usec, uint32_t can_id,
                                uint32_t nframes) {
    std::vector<uint8_t> v(kLayout.size, 0);
    put(v, kLayout.opcode, opcode, 4);
    put(v, kLayout.flags, flags, 4);
    put(v, kLayout.ival2, sec, kLayout.timeval_field);
    put(v, kLayout.ival2 + kLayout.timeval_field, usec, kLayout.timeval_field);
    put(v, kLayout.can_id, can_id, 4);
    put(v, kLayout.nframes, nframes, 4);
    return v;
}

// A classic 16-byte CAN frame: id in the first four bytes, length 8 at offset 4, data from offset
// 8; data longer than 8 bytes would overrun the vector.
std::vector<uint8_t> frame_bytes(uint32_t can_id, std::vector<uint8_t> data) {
    std::vector<uint8_t> v(16, 0);
    put(v, 0, can_id, 4);
    v[4] = 8;  // DLC
    std::copy(data.begin(), data.end(), v.begin() + 8);
    return v;
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CanifLayout, KernelHeadMatchesTheHandWrittenLayout) {
    // Guards the hand-written offsets: if the kernel header disagreed, every byte comparison below
    // would compare against the wrong layout.
    EXPECT_EQ(sizeof(bcm_msg_head), kLayout.size);
    EXPECT_EQ(offsetof(bcm_msg_head, ival2), kLayout.ival2);
    EXPECT_EQ(offsetof(bcm_msg_head, can_id), kLayout.can_id);
}

class CanifCyclicTest : public CanifTest {
protected:
    void start(const std::function<void(CANIF_tstSettings&)>& adjust = {}) {
        configure(adjust);
        ASSERT_TRUE(CANIF_boInit());
        // Keeps the broadcast manager descriptor and drops the set-up calls, so only the writes of
        // the test itself are examined.
        bcm_ = CANIF__stGetSockets().cyclic;
        ASSERT_NE(bcm_, -1);
        kernel.calls.clear();
    }
    int bcm_ = -1;
};

TEST_F(CanifCyclicTest, TesterPresentSetupAndDeleteBytes) {
    struct Case {
        std::function<void(CANIF_tstSettings&)> settings;
        uint64_t sec, usec;
        uint32_t kernel_id;
        uint8_t pad;
        const char* start_line;
    };
    const Case cases[] = {
        {{}, 2, 0, 0x700, 0xAA, "CANIF: Cyclic (2 s 0 us) Start Tx ID:0x700"},
        {[](CANIF_tstSettings& s) { s.testerPresentCycleMs = 2500; }, 2, 500000, 0x700, 0xAA,
         "CANIF: Cyclic (2 s 500000 us) Start Tx ID:0x700"},
        {[](CANIF_tstSettings& s) {
             s.testerFunctionalId = 0x18DB33F1;
             s.paddingByte = 0x00;
         },
         2, 0, 0x18DB33F1 | CAN_EFF_FLAG, 0x00, "CANIF: Cyclic (2 s 0 us) Start Tx ID:0x18DB33F1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start_line);
        CANIF__vResetForTest();
        start(c.settings);
        uint8_t tp[] = {0x02, 0x3E, 0x80};
        ASSERT_TRUE(CANIF_boStartTesterPresentCyclicFunc(tp, 3));
        ASSERT_TRUE(CANIF_boStopTesterPresentCyclicFunc());
        const auto writes = kernel.of("write");
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].fd, bcm_);
        // The three tester-present bytes padded to eight with the case's padding byte.
        const std::vector<uint8_t> frame = {0x02, 0x3E, 0x80, c.pad, c.pad, c.pad, c.pad, c.pad};
        const auto setup = join(head_bytes(TX_SETUP, 0x13, c.sec, c.usec, c.kernel_id, 1), frame_bytes(c.kernel_id, frame));
        EXPECT_EQ(writes[0].bytes, setup);
        EXPECT_EQ(writes[1].fd, bcm_);
        // The delete carries only the opcode and the id: flags, interval and frame count are all
        // zero.
        EXPECT_EQ(writes[1].bytes, head_bytes(TX_DELETE, 0, 0, 0, c.kernel_id, 0));
        const std::string text = log();
        EXPECT_NE(text.find(c.start_line), std::string::npos);
        EXPECT_NE(text.find("CANIF: Cyclic Stop"), std::string::npos);
    }
}

TEST_F(CanifCyclicTest, GeneralCyclicMessageCutsDataToEightBytes) {
    start();
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 100 ms is written as 0 s 100000 us; only the first eight of the ten bytes are sent, so no
    // padding appears.
    ASSERT_TRUE(CANIF_boStartCyclicMessage(100, 0x123, data, 10));
    ASSERT_TRUE(CANIF_boStopCyclicMessage(0x123));
    const auto writes = kernel.of("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, join(head_bytes(TX_SETUP, 0x13, 0, 100000, 0x123, 1),
                                    frame_bytes(0x123, {1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_EQ(writes[1].bytes, head_bytes(TX_DELETE, 0, 0, 0, 0x123, 0));
    EXPECT_NE(log().find("CANIF: Cyclic (0 s 100000 us) Start Tx ID:0x123"), std::string::npos);
}

TEST_F(CanifCyclicTest, FailedWritesAreReported) {
    start();
    // Every write fails with ENETDOWN, so start and stop must both return false and log their
    // failure.
    kernel.fail = [](const Call& c) { return c.fn == "write" ? ENETDOWN : 0; };
    uint8_t tp[] = {0x02, 0x3E, 0x80};
    EXPECT_FALSE(CANIF_boStartTesterPresentCyclicFunc(tp, 3));
    EXPECT_FALSE(CANIF_boStopTesterPresentCyclicFunc());
    const std::string text = log();
    EXPECT_NE(text.find("CANIF: Cyclic Start Failed"), std::string::npos);
    EXPECT_NE(text.find("CANIF: Cyclic Stop Failed"), std::string::npos);
}

}  // namespace
}  // namespace canif_test
