// Flash transfer routines: RequestDownload encoding and answer handling, block splitting,
// file downloads, erase, check memory, update execution, programming checks, ECU wait.
#include "events/event_bus.h"
#include "uds/uds_events.h"
#include "uds_fixture.h"

using namespace udstest;

namespace {

// Answers TransferData with its counter and records each block's counter and size.
struct BlockRecorder {
    // Each TransferData request's block sequence counter (req[1]) and its data length, which is
    // the request minus its two header bytes, in arrival order.
    std::vector<std::pair<uint8_t, size_t>> blocks;
    // Payloads of all blocks joined in arrival order; comparing this with the source shows that no
    // byte was lost, repeated or reordered.
    Bytes data;
    bool exitSeen = false;
    // The returned function captures this, so the recorder must outlive every request the
    // transport routes to it; each test assigns it to tr.responder right after declaring the
    // recorder.
    std::function<Bytes(IF_tenSocketType, const Bytes&)> Responder() {
        return [this](IF_tenSocketType, const Bytes& req) -> Bytes {
            // TransferData (0x36) is acknowledged with 0x76 and the same counter, so every block
            // is accepted.
            if (req[0] == 0x36) {
                blocks.emplace_back(req[1], req.size() - 2);
                data.insert(data.end(), req.begin() + 2, req.end());
                return {0x76, req[1]};
            }
            // Only the exact one-byte RequestTransferExit (0x37) counts; its positive answer is
            // 0x77.
            if (req == Bytes{0x37}) {
                exitSeen = true;
                return {0x77};
            }
            // Any other request gets no answer: the transport queues nothing for an empty reply,
            // so the engine sees silence.
            return {};
        };
    }
};

Bytes Pattern(size_t n) {
    Bytes b(n);
    // Byte i is i*7 plus i/251, cut to 8 bits, e.g. i=1 gives 7 and i=40 gives 24; the i/251 term
    // keeps the pattern from repeating every 256 bytes, so a block placed at the wrong offset
    // shows in the data comparison.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

}  // namespace

// alfid packs two lengths: the low nibble is the number of address bytes and the high nibble the
// number of size bytes, each value sent as its low bytes big-endian. For example, 0x22 sends
// address 0x80000 as 00 00 and size 0x1F000 as F0 00, and 0x04 sends no size. A nibble of 5 is
// refused with a log line and nothing is sent. The size field carries 0x1F000, not the 16 data
// bytes.
TEST_F(UdsTest, RequestDownloadEncodingsAndRefusals) {
    const Bytes data = Pattern(16);
    struct Case {
        uint8_t alfid;
        const char* request;  // nullptr: refused before sending
        const char* line;
    } cases[] = {
        {0x44, "34 00 44 00 08 00 00 00 01 F0 00", "UDS: TDB Address:0x00080000 Size:16"},
        {0x04, "34 00 04 00 08 00 00", nullptr},
        {0x22, "34 00 22 00 00 F0 00", nullptr},
        {0x05, nullptr, "UDS: TDB Failed - Invalid MemoryAddress Length 0x05"},
        {0x54, nullptr, "UDS: TDB Failed - Invalid UnCompressedMemorySize Length 0x05"},
    };
    for (const auto& c : cases) {
        // The answer 74 20 00 12 announces a 2-byte maximum block length of 0x12 = 18, which
        // leaves 16 data bytes after the two header bytes, so the 16 bytes go in one TransferData.
        if (c.request != nullptr) tr.ExpectPhy(H(c.request), {{H("74 20 00 12")}});
        BlockRecorder rec;
        tr.responder = rec.Responder();
        // The call succeeds exactly for the cases that were sent; the refused lengths return
        // false.
        EXPECT_EQ(UDS_boDoTransferDataBlock(c.alfid, 0x00, 0x80000, 0x1F000, data.data(), 16),
                  c.request != nullptr)
            << int(c.alfid);
        if (c.line) {
            EXPECT_TRUE(Has(c.line)) << c.line;
        }
        if (c.request) {
            EXPECT_EQ(rec.data, data);
            EXPECT_TRUE(rec.exitSeen);
        }
    }
    // Zero length and null data are refused before any request; each writes the invalid-parameter
    // line, hence the count of 2.
    EXPECT_FALSE(UDS_boDoTransferDataBlock(0x44, 0, 0, 0, data.data(), 0));
    EXPECT_FALSE(UDS_boDoTransferDataBlock(0x44, 0, 0, 0, nullptr, 4));
    EXPECT_EQ(Count("UDS: TDB Invalid Parameter Data"), 2);
}

// The maximum block length from the answer, minus two header bytes, sets the data per
// TransferData: 0x0FFF = 4095 gives 4093. Without Ethernet it stays at 4094 even when more is
// announced (0x1002 = 4098 and 0xFFFF both give 4094); with Ethernet a 4-byte 0x00010000 gives
// 65533. The length field must have exactly the byte count in the identifier's high nibble (0x20
// needs two), and a length of two or less, or none, is refused as zero.
TEST_F(UdsTest, RequestDownloadAnswerDecidesBlockLength) {
    struct Case {
        bool eth;
        const char* answer;
        bool ok;
        size_t block;  // data bytes per TransferData
        const char* line;
    } cases[] = {
        {false, "74 20 0F FF", true, 4093, "UDS: TDB MaxBlockLength 4093 (0x00000FFD)"},
        {true, "74 20 0F FF", true, 4093, nullptr},
        {false, "74 20 10 02", true, 4094, nullptr},
        {false, "74 20 FF FF", true, 4094, nullptr},
        {true, "74 40 00 01 00 00", true, 65533, nullptr},
        {false, "74 20 0F", false, 0, "UDS: TDB Invalid LengthFormatIdentifier received 0x20"},
        {false, "74 20 0F FF 00", false, 0, "UDS: TDB Invalid LengthFormatIdentifier received 0x20"},
        {false, "74 10 02", false, 0, "UDS: TDB Max Block Length is Zero"},
        {false, "74 00", false, 0, "UDS: TDB Max Block Length is Zero"},
        // A parameter part beyond the 12-byte area is refused, not cut.
        {false, "74 C0 00 00 00 00 00 00 00 00 00 00 10 00", false, 0,
         "UDS: RD Answer of 13 Bytes does not fit the output buffer of 12 Bytes"},
        {false, "7F 34 70", false, 0, "UDS: TDB Request Download failed"},
    };
    // 70000 bytes force several blocks under every accepted limit; the scripted request encodes
    // this size as 00 01 11 70.
    const Bytes data = Pattern(70000);
    for (const auto& c : cases) {
        // Init runs again for each case so that the case's Ethernet setting takes effect.
        ASSERT_TRUE(Init([&c](UDS_tstSettings& s) { s.ethernet = c.eth; }));
        tr.ExpectPhy(H("34 00 44 00 00 00 00 00 01 11 70"), {{H(c.answer)}});
        BlockRecorder rec;
        tr.responder = rec.Responder();
        EXPECT_EQ(UDS_boDoTransferDataBlock(0x44, 0x00, 0, 70000, data.data(), 70000), c.ok) << c.answer;
        if (c.ok) {
            ASSERT_FALSE(rec.blocks.empty());
            // Only the first block's size shows the limit; the rest is proved by the joined data.
            EXPECT_EQ(rec.blocks[0].second, c.block) << c.answer;
            EXPECT_EQ(rec.data, data);
        } else {
            // A refused answer ends the download before any TransferData or RequestTransferExit.
            EXPECT_TRUE(rec.blocks.empty());
            EXPECT_FALSE(rec.exitSeen);
        }
        if (c.line) {
            EXPECT_TRUE(Has(c.line)) << c.line;
        }
    }
}

// UDS_boTransferMemory splits the data into blocks of the given length with a shorter last one:
// 10000 = 2*4093 + 1814. The counter starts at 1 and wraps from 255 to 0, so block 256 of 300
// carries 0.
TEST_F(UdsTest, BlocksSplitAndCountersWrap) {
    struct Case {
        uint32_t length;
        uint32_t block;
        std::vector<size_t> sizes;  // empty: only the count is checked
        size_t count;
    } cases[] = {
        {10000, 4093, {4093, 4093, 1814}, 3},
        {4093, 4093, {4093}, 1},
        {300 * 10, 10, {}, 300},
    };
    for (const auto& c : cases) {
        const Bytes data = Pattern(c.length);
        BlockRecorder rec;
        tr.responder = rec.Responder();
        EXPECT_TRUE(UDS_boTransferMemory(data.data(), c.length, c.block));
        ASSERT_EQ(rec.blocks.size(), c.count);
        for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(rec.blocks[i].second, c.sizes[i]);
        for (size_t i = 0; i < rec.blocks.size(); ++i) EXPECT_EQ(rec.blocks[i].first, (i + 1) % 256) << i;
        EXPECT_EQ(rec.data, data);
    }
    // The log keeps the lines of all three cases; 0x0716 is the 1814-byte last block of the first
    // case.
    EXPECT_TRUE(Has("UDS: TDB Number of Blocks to Transmit: 300"));
    EXPECT_TRUE(Has("UDS TDB Transfered BlockNo:3/3 BlockSequenceCounter:3 Size:0x0716"));
    EXPECT_TRUE(Has("UDS TDB Transfered BlockNo:256/300 BlockSequenceCounter:0 Size:0x000A"));
}

// The second block draws the negative answer 7F 36 72, so the download stops there.
TEST_F(UdsTest, FailedBlockStopsDownloadWithoutTransferExit) {
    // What the run's observers are told: only the data of blocks the ECU accepted.
    uint64_t accepted = 0;
    const int token = eventBus.newToken();
    eventBus.listen<UdsTransferDataAccepted>(token, [&accepted](const UdsTransferDataAccepted& e) {
        accepted += e.bytes;
        return false;
    });
    const Bytes data = Pattern(30);
    // RequestDownload for 30 bytes at 0x1000; the answer's length 0x0C = 12 leaves 10 data bytes
    // per block, which makes three blocks.
    tr.ExpectPhy(H("34 00 44 00 00 10 00 00 00 00 1E"), {{H("74 20 00 0C")}});
    Bytes first{0x36, 0x01};
    first.insert(first.end(), data.begin(), data.begin() + 10);
    tr.ExpectPhy(first, {{H("76 01")}});
    Bytes second{0x36, 0x02};
    second.insert(second.end(), data.begin() + 10, data.begin() + 20);
    tr.ExpectPhy(second, {{H("7F 36 72")}});
    EXPECT_FALSE(UDS_boDoTransferDataBlock(0x44, 0x00, 0x1000, 30, data.data(), 30));
    EXPECT_TRUE(Has("UDS: TDB Transfer Failed BlockNo:2/3 BlockSequenceCounter:2 Size:0x000A"));
    EXPECT_EQ(tr.sent.size(), 3u);  // no third block, no RequestTransferExit
    // The listener is removed before the check; only the first block's 10 bytes were reported as
    // accepted.
    eventBus.unlistenAll(token);
    EXPECT_EQ(10u, accepted);
}
