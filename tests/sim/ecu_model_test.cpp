// The ECU model through the in-process front-end: a correct VW 80126 programming sequence,
// the strictness rules with their negative response codes, consistency after resets, and the
// model-level fault injection.
#include <gtest/gtest.h>

#include "sim/image_header.h"
#include "sim_test_util.h"

using namespace simtest;

namespace {

// Builds a block image: the header from makeImageHeader, then filler up to size, where each byte
// is (current length * 13 + salt) mod 256. Different salts therefore give different contents and
// hashes. A size below the header length leaves just the header.
Bytes image(int block, const std::string& bv, const std::string& sw, size_t size, uint8_t salt) {
    Bytes d = ecusim::makeImageHeader(block, bv, sw);
    while (d.size() < size) d.push_back(uint8_t(d.size() * 13 + salt));
    return d;
}

// kDriver is where the driver is downloaded without an erase; kB0 and kB1 are the two logical
// blocks that are erased and written.
const uint32_t kDriver = 0x20000000, kB0 = 0x00080000, kB1 = 0x00090000;

}  // namespace

TEST(SimEcuModel, CorrectProgrammingSequenceSucceeds) {
    Ecu ecu;
    const Bytes driver(2048, 0x5A);
    // The download answer's maxNumberOfBlockLength 0x0FFF (4095) leaves 4093 data bytes per
    // TransferData after the service ID and counter, so 10000 bytes need 4093 + 4093 + 1814.
    const Bytes b0 = image(0, "0002", "0221", 10000, 1);  // three TransferData blocks
    const Bytes b1 = image(1, "0002", "0221", 300, 2);

    // Identifications in the default session.
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x87})), hex(cat({0x62, 0xF1, 0x87}, text("5G0920861A"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x89})), hex(cat({0x62, 0xF1, 0x89}, text("0220"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x91})), hex(cat({0x62, 0xF1, 0x91}, text("5G0920861"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xA3})), hex(cat({0x62, 0xF1, 0xA3}, text("H03"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xD5})), "62F1D5000001234520");
    // The value is 40 here and after a complete programming, and 44 while programming or after an
    // unfinished one, as the later checks show.
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF40");
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xAB})), hex(cat({0x62, 0xF1, 0xAB}, text("00010001"))));
    // The fingerprint read carries 20 data bytes before anything has been programmed.
    EXPECT_EQ(ecu.req({0x22, 0xF1, 0x5B}).size(), 3u + 20u);

    // Pre-programming steps in the extended session.
    EXPECT_EQ(hex(ecu.req({0x10, 0x03})), "5003003201F4");
    EXPECT_EQ(hex(ecu.req({0x2E, 0xF1, 0x99, 0x26, 0x12, 0x11})), "6EF199");
    EXPECT_EQ(hex(ecu.req(cat({0x2E, 0xF1, 0x98}, text("KSTEST")))), "6EF198");
    EXPECT_EQ(hex(ecu.req({0x31, 0x01, 0x02, 0x03})), "71010203");
    // Functional requests with the suppress bit set in the sub-function (0x82, 0x81) must get no
    // answer at all.
    EXPECT_TRUE(ecu.all({0x85, 0x82, 0xFF, 0xFF, 0xFF}, true).empty());
    EXPECT_TRUE(ecu.all({0x28, 0x81, 0x01}, true).empty());

    // Programming session, unlock, fingerprint.
    EXPECT_EQ(hex(ecu.req({0x10, 0x02})), "5002003201F4");
    ecu.unlock();
    const Bytes fp = cat({0x26, 0x12, 0x11}, text("KSTEST"));
    // The fingerprint is 3 bytes followed by KSTEST, 9 bytes in all; after the reset it appears
    // once per written logical block.
    EXPECT_EQ(hex(ecu.req(cat({0x2E, 0xF1, 0x5A}, fp))), "6EF15A");

    // Driver into RAM (no erase), then the two logical blocks.
    ecu.download(kDriver, driver);
    // The driver goes to RAM, so it is checked without any erase; the last byte 00 of the check
    // answer means the check passed.
    EXPECT_EQ(hex(ecu.req(checkMemory(kDriver, driver))), "7101020200");
    // Block 0 is erased over 0x10000 bytes, more than its 10000-byte image; block 1 is erased over
    // exactly its 300.
    EXPECT_EQ(hex(ecu.req(erase(kB0, 0x10000))), "7101FF0000");
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF44");  // inconsistent while programming
    ecu.download(kB0, b0);
    EXPECT_EQ(hex(ecu.req(checkMemory(kB0, b0))), "7101020200");
    EXPECT_EQ(hex(ecu.req(erase(kB1, 300))), "7101FF0000");
    ecu.download(kB1, b1);
    EXPECT_EQ(hex(ecu.req(checkMemory(kB1, b1))), "7101020200");

    // Update execution with progress polling, dependencies, reset.
    EXPECT_EQ(hex(ecu.req({0x31, 0x01, 0xC0, 0x10, 0x00, 0x01, 0xFF})), "7101C010");
    EXPECT_EQ(hex(ecu.req({0x31, 0x03, 0xC0, 0x10})), "7103C0100121");
    EXPECT_EQ(hex(ecu.req({0x31, 0x03, 0xC0, 0x10})), "7103C0100142");
    EXPECT_EQ(hex(ecu.req({0x31, 0x03, 0xC0, 0x10})), "7103C01024");
    EXPECT_EQ(hex(ecu.req({0x31, 0x01, 0xFF, 0x01})), "7101FF0100");
    EXPECT_EQ(hex(ecu.req({0x11, 0x01})), "5101");

    // After the reset: new software, block versions, fingerprints, consistent, locked.
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x89})), hex(cat({0x62, 0xF1, 0x89}, text("0221"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xAB})), hex(cat({0x62, 0xF1, 0xAB}, text("00020002"))));
    // Each of the two erased blocks reports the fingerprint followed by a 00 byte; the driver,
    // never erased, adds no entry.
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x5B})), hex(cat(cat(cat({0x62, 0xF1, 0x5B}, fp), cat({0x00}, fp)), {0x00})));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF40");
    EXPECT_EQ(ecusim::InProcess::model().session(), 0x01);
    EXPECT_FALSE(ecusim::InProcess::model().unlocked());
    // The F199 write is accepted again in the default session after the reset.
    EXPECT_EQ(hex(ecu.req({0x2E, 0xF1, 0x99, 0x26, 0x12, 0x11})), "6EF199");

    const ecusim::Report r = ecusim::InProcess::model().report();
    // The streamed reason is built only when the expectation fails, so violations[0] is never read
    // from an empty list.
    EXPECT_TRUE(r.violations.empty()) << r.violations[0].reason;
    ASSERT_EQ(r.downloads.size(), 3u);
    EXPECT_EQ(r.downloads[0].sha256, ecusim::toHex(ecusim::Sha256::of(driver)));
    EXPECT_EQ(r.downloads[1].sha256, ecusim::toHex(ecusim::Sha256::of(b0)));
    EXPECT_EQ(r.downloads[2].sha256, ecusim::toHex(ecusim::Sha256::of(b1)));
    // received counts the data bytes of all TransferData blocks together, not the requests.
    EXPECT_EQ(r.downloads[1].received, 10000u);
    for (const auto& d : r.downloads) EXPECT_EQ(d.check, "ok");
    ASSERT_EQ(r.erased.size(), 2u);
    EXPECT_EQ(r.erased[0].address, kB0);
    EXPECT_EQ(r.erased[0].size, 0x10000u);
    // The writes are F199, F198 and F15A before the reset and F199 after it, so index 2 is the
    // fingerprint.
    ASSERT_EQ(r.writes.size(), 4u);
    EXPECT_EQ(r.writes[2].did, 0xF15A);
    EXPECT_EQ(r.resets, 1);
}

namespace {

// How far the ECU is driven with correct requests before the request under test.
enum class Stage { Default, Extended, Locked, Unlocked, Fingerprinted, Erased, Downloading, Downloaded };

// Each stage runs the steps of all stages before it, so the body is a chain of early returns. A
// failed ASSERT ends only this helper; the calling test goes on.
void driveTo(Ecu& ecu, Stage s, const Bytes& data) {
    if (s == Stage::Default) return;
    ASSERT_EQ(hex(ecu.req({0x10, 0x03})).substr(0, 4), "5003");
    if (s == Stage::Extended) return;
    ASSERT_EQ(hex(ecu.req({0x10, 0x02})).substr(0, 4), "5002");
    if (s == Stage::Locked) return;
    ecu.unlock();
    if (s == Stage::Unlocked) return;
    // Nine bytes of 0x11 as the fingerprint, the same length as the one in the full sequence.
    ASSERT_EQ(hex(ecu.req(cat({0x2E, 0xF1, 0x5A}, Bytes(9, 0x11)))), "6EF15A");
    if (s == Stage::Fingerprinted) return;
    ASSERT_EQ(hex(ecu.req(erase(kB0, 0x1000))), "7101FF0000");
    if (s == Stage::Erased) return;
    // Address and length format 0x44 means a four-byte address and a four-byte size. The answer 74
    // 20 0FFF caps each TransferData request at 4095 bytes.
    ASSERT_EQ(hex(ecu.req(cat(cat({0x34, 0x00, 0x44}, be32(kB0)), be32(uint32_t(data.size()))))), "74200FFF");
    if (s == Stage::Downloading) return;
    // All the data goes in one block with counter 01, so callers keep data below the block limit.
    ASSERT_EQ(hex(ecu.req(cat({0x36, 0x01}, data))), "7601");
    ASSERT_EQ(hex(ecu.req({0x37})), "77");
}

}  // namespace

TEST(SimEcuModel, StrictnessRulesGiveTheirNrc) {
    const Bytes data(32, 0xA5);
    // A 32-byte download at kB0, the size driveTo uses, so it fits into the 0x1000-byte erase.
    const Bytes download = cat(cat({0x34, 0x00, 0x44}, be32(kB0)), be32(32));
    Bytes wrongSig = checkMemory(kB0, data);
    // The last signature byte is flipped, so the check is answered positively with result 01
    // instead of a negative response.
    wrongSig.back() ^= 0x01;
    struct Case {
        const char* rule;
        Stage stage;
        std::vector<Bytes> before;  // sent first, answers not checked
        Bytes request;
        const char* answer;  // hex, "" for none
        bool functional = false;
    } cases[] = {
        {"unknown service", Stage::Default, {}, {0x23, 0x00}, "7F2311"},
        {"unknown service, functional: silent", Stage::Default, {}, {0x23, 0x00}, "", true},
        {"unknown data identifier", Stage::Default, {}, {0x22, 0xF1, 0x00}, "7F2231"},
        {"read with a short request", Stage::Default, {}, {0x22, 0xF1}, "7F2213"},
        {"unknown session", Stage::Default, {}, {0x10, 0x05}, "7F1012"},
        {"programming session straight from default", Stage::Default, {}, {0x10, 0x02}, "7F107E"},
        {"download in the default session", Stage::Default, {}, download, "7F347F"},
        {"security access in the default session", Stage::Default, {}, {0x27, 0x11}, "7F277F"},
        {"routine in the default session", Stage::Default, {}, erase(kB0, 0x1000), "7F317F"},
        {"communication control in the default session", Stage::Default, {}, {0x28, 0x01, 0x01}, "7F287F"},
        {"security access in the extended session", Stage::Extended, {}, {0x27, 0x11}, "7F277E"},
        {"erase in the extended session", Stage::Extended, {}, erase(kB0, 0x1000), "7F3131"},
        {"download while locked", Stage::Locked, {}, download, "7F3433"},
        {"erase while locked", Stage::Locked, {}, erase(kB0, 0x1000), "7F3133"},
        {"fingerprint while locked", Stage::Locked, {}, cat({0x2E, 0xF1, 0x5A}, Bytes(9, 0x11)), "7F2E33"},
        {"key without seed", Stage::Locked, {}, {0x27, 0x12, 1, 2, 3, 4}, "7F2724"},
        {"wrong key", Stage::Locked, {{0x27, 0x11}}, {0x27, 0x12, 0, 0, 0, 0}, "7F2735"},
        {"third wrong key", Stage::Locked,
         {{0x27, 0x11}, {0x27, 0x12, 0, 0, 0, 0}, {0x27, 0x11}, {0x27, 0x12, 0, 0, 0, 0}, {0x27, 0x11}},
         {0x27, 0x12, 0, 0, 0, 0}, "7F2736"},
        {"seed after too many wrong keys", Stage::Locked,
         {{0x27, 0x11}, {0x27, 0x12, 0, 0, 0, 0}, {0x27, 0x11}, {0x27, 0x12, 0, 0, 0, 0}, {0x27, 0x11},
          {0x27, 0x12, 0, 0, 0, 0}},
         {0x27, 0x11}, "7F2737"},
        {"erase before the fingerprint", Stage::Unlocked, {}, erase(kB0, 0x1000), "7F3122"},
        {"download into flash not erased", Stage::Fingerprinted, {}, download, "7F3470"},
        {"download beyond the erased region", Stage::Erased, {},
         cat(cat({0x34, 0x00, 0x44}, be32(kB0)), be32(0x1001)), "7F3470"},
        {"transfer without a download", Stage::Erased, {}, cat({0x36, 0x01}, data), "7F3624"},
        {"check memory without a download", Stage::Erased, {}, checkMemory(kB0, data), "7F3124"},
        {"wrong block sequence counter", Stage::Downloading, {}, cat({0x36, 0x02}, data), "7F3673"},
        {"more data than requested", Stage::Downloading, {}, cat({0x36, 0x01}, Bytes(33, 0)), "7F3671"},
        {"block longer than maxNumberOfBlockLength", Stage::Downloading, {}, cat({0x36, 0x01}, Bytes(4094, 0)), "7F3613"},
        {"transfer exit before all data", Stage::Downloading, {{0x36, 0x01, 0x00}}, {0x37}, "7F3724"},
        {"second download into written flash", Stage::Downloaded, {}, download, "7F3470"},
        {"check memory with a wrong signature", Stage::Downloaded, {}, wrongSig, "7101020201"},
        {"routine results without a start", Stage::Downloaded, {}, {0x31, 0x03, 0xC0, 0x10}, "7F3124"},
        {"dependencies with an unverified block", Stage::Downloaded, {}, {0x31, 0x01, 0xFF, 0x01}, "7101FF0101"},
    };
    // A new Ecu for each case; the report checks below count on the model report holding only what
    // this case sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Ecu ecu;
        driveTo(ecu, c.stage, data);
        // These requests set up counters, such as the failed key attempts; their answers are not
        // checked.
        for (const Bytes& b : c.before) ecu.all(b);
        const std::vector<Bytes> answers = ecu.all(c.request, c.functional);
        EXPECT_EQ(answers.empty() ? std::string() : hex(answers.back()), c.answer);
        // At most one answer, so none of these rules may send a pending answer first.
        EXPECT_LE(answers.size(), 1u);
        // Only negative responses are classified; positive answers such as 7101020201 are not
        // checked here.
        if (std::string(c.answer).rfind("7F", 0) == 0) {
            // The ECU's own "not supported / not now / unknown" answers are kept apart from the
            // tester's faults.
            const ecusim::Report r = ecusim::InProcess::model().report();
            // Byte 2 of a 7F answer is the NRC, e.g. 31 in 7F2231.
            const uint8_t nrc = answers.back()[2];
            // 11, 12, 7E, 7F and 31 are the ECU's own refusals: exactly one refusal is recorded
            // and no violation. Any other code, such as 24 or 35, must leave at least one
            // violation and no refusal.
            const bool own = nrc == 0x11 || nrc == 0x12 || nrc == 0x7E || nrc == 0x7F || nrc == 0x31;
            EXPECT_EQ(own, r.violations.empty());
            EXPECT_EQ(own ? 1u : 0u, r.refusals.size());
        }
    }
}

// The second block with counter 01 is answered positively but not stored, so 10 + 10 bytes match
// the 20 requested and the check memory passes.
TEST(SimEcuModel, RepeatedBlockCounterIsAcceptedOnce) {
    Ecu ecu;
    const Bytes data(20, 0x42);
    driveTo(ecu, Stage::Downloading, data);
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x01}, Bytes(10, 0x42)))), "7601");
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x01}, Bytes(10, 0x42)))), "7601");  // repeat: not stored again
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x02}, Bytes(10, 0x42)))), "7602");
    EXPECT_EQ(hex(ecu.req({0x37})), "77");
    EXPECT_EQ(hex(ecu.req(checkMemory(kB0, data))), "7101020200");
}

// Reset before the dependency check, with or without a checked block 0: the ECU stays inconsistent
// (44) and keeps the old version 0220.
TEST(SimEcuModel, IncompleteProgrammingLeavesTheEcuInconsistent) {
    struct Case {
        const char* what;
        bool checkFirstBlock;
        bool dependencies;
    } cases[] = {{"reset right after the erase", false, false}, {"reset without the dependency check", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ecu ecu;
        const Bytes b0 = image(0, "0002", "0221", 64, 3);
        driveTo(ecu, Stage::Fingerprinted, b0);
        ASSERT_EQ(hex(ecu.req(erase(kB0, 0x1000))), "7101FF0000");
        if (c.checkFirstBlock) {
            ecu.download(kB0, b0);
            EXPECT_EQ(hex(ecu.req(checkMemory(kB0, b0))), "7101020200");
        }
        EXPECT_EQ(hex(ecu.req({0x11, 0x01})), "5101");
        EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF44");
        EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x89})), hex(cat({0x62, 0xF1, 0x89}, text("0220"))));
    }
}

TEST(SimEcuModel, DroppedConnectionAbortsTheDownload) {
    Ecu ecu;
    const Bytes data(20, 0x42);
    driveTo(ecu, Stage::Downloading, data);
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x01}, Bytes(10, 0x42)))), "7601");
    // Without keepDownloadOnDisconnect the lost connection ends the open download. Counter 02 then
    // finds none (24), the dependency check fails with 01, and after the reset the ECU is still
    // inconsistent.
    ecusim::InProcess::model().connectionLost();
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x02}, Bytes(10, 0x42)))), "7F3624");
    EXPECT_EQ(hex(ecu.req({0x31, 0x01, 0xFF, 0x01})), "7101FF0101");
    EXPECT_EQ(hex(ecu.req({0x11, 0x01})), "5101");
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF44");
    EXPECT_EQ(ecusim::InProcess::model().report().connectionsLost, 1);
}

// With keepDownloadOnDisconnect set, the same sequence continues with counter 02 and exits
// normally.
TEST(SimEcuModel, DroppedConnectionLeavesTheDownloadOpenWhenConfigured) {
    ecusim::EcuConfig cfg;
    cfg.keepDownloadOnDisconnect = true;
    Ecu ecu(cfg);
    const Bytes data(20, 0x42);
    driveTo(ecu, Stage::Downloading, data);
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x01}, Bytes(10, 0x42)))), "7601");
    ecusim::InProcess::model().connectionLost();
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x02}, Bytes(10, 0x42)))), "7602");
    EXPECT_EQ(hex(ecu.req({0x37})), "77");
}

// A power loss in the download: the TransferData that reaches the byte count is stored but not
// answered, the ECU comes back in the default session, locked, with the download gone and the
// software inconsistent; it happens once, so the next programming completes.
TEST(SimEcuModel, PowerLossInTheDownloadForgetsTheVolatileState) {
    ecusim::EcuConfig cfg;
    // The first block brings 10 bytes, below 15; the second reaches 20, so the loss hits on it,
    // and all 20 bytes count as received.
    cfg.faults.powerLossAtBytes = 15;
    Ecu ecu(cfg);
    ecusim::EcuModel& model = ecusim::InProcess::model();
    const Bytes data(20, 0x42);
    driveTo(ecu, Stage::Downloading, data);
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x01}, Bytes(10, 0x42)))), "7601");
    // takePowerLoss reports the loss once and then clears it, so it is false before the loss and
    // again after the first read.
    EXPECT_FALSE(model.takePowerLoss());
    EXPECT_TRUE(ecu.all(cat({0x36, 0x02}, Bytes(10, 0x42))).empty());
    EXPECT_TRUE(model.takePowerLoss());
    EXPECT_FALSE(model.takePowerLoss());
    EXPECT_EQ(model.session(), 0x01);
    EXPECT_FALSE(model.unlocked());
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF44");
    // Back in the default session, TransferData is refused as not supported there (7F), no longer
    // as a sequence error.
    EXPECT_EQ(hex(ecu.req(cat({0x36, 0x03}, Bytes(10, 0x42)))), "7F367F");
    ecusim::Report r = model.report();
    ASSERT_EQ(r.downloads.size(), 1u);
    EXPECT_EQ(r.downloads[0].received, 20u);
    EXPECT_FALSE(r.downloads[0].complete);
    // The power loss is not counted as an ECU reset.
    EXPECT_EQ(r.resets, 0);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes.back().rfind("power lost after 20 downloaded bytes", 0), 0u) << r.notes.back();

    // The fault fires only once, so a full download driven again from the default session succeeds
    // and the ECU becomes consistent.
    driveTo(ecu, Stage::Downloaded, data);
    EXPECT_EQ(hex(ecu.req(checkMemory(kB0, data))), "7101020200");
    EXPECT_EQ(hex(ecu.req({0x31, 0x01, 0xFF, 0x01})), "7101FF0100");
    EXPECT_EQ(hex(ecu.req({0x11, 0x01})), "5101");
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0xDF})), "62F1DF40");
}

// Pending answers (78) come before the real answer within the same request, so all() returns three
// answers. A busy answer (21) ends its request, so the session change is sent again until the
// third attempt succeeds.
TEST(SimEcuModel, PendingAndBusyAnswersAreInjected) {
    ecusim::EcuConfig cfg;
    cfg.faults.pendingCount = 2;
    cfg.faults.pendingSid = 0x22;
    cfg.faults.busyCount = 2;
    cfg.faults.busySid = 0x10;
    Ecu ecu(cfg);
    const std::vector<Bytes> read = ecu.all({0x22, 0xF1, 0x89});
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(hex(read[0]), "7F2278");
    EXPECT_EQ(hex(read[1]), "7F2278");
    EXPECT_EQ(hex(read[2]), hex(cat({0x62, 0xF1, 0x89}, text("0220"))));
    EXPECT_EQ(hex(ecu.req({0x10, 0x03})), "7F1021");
    EXPECT_EQ(hex(ecu.req({0x10, 0x03})), "7F1021");
    EXPECT_EQ(hex(ecu.req({0x10, 0x03})), "5003003201F4");
    // 3E 00 gets its positive answer; 3E 80 sent functionally is suppressed.
    EXPECT_EQ(hex(ecu.req({0x3E, 0x00})), "7E00");
    EXPECT_TRUE(ecu.all({0x3E, 0x80}, true).empty());
}

// Even the key computed from the real seed with the default program is refused with 35.
TEST(SimEcuModel, RefusedKeyFault) {
    ecusim::EcuConfig cfg;
    cfg.faults.refuseKey = true;
    Ecu ecu(cfg);
    driveTo(ecu, Stage::Locked, {});
    const Bytes seed = ecu.req({0x27, 0x11});
    ASSERT_EQ(seed.size(), 6u);
    // The seed is the four bytes after 67 11, read big-endian.
    const uint32_t s = uint32_t(seed[2]) << 24 | uint32_t(seed[3]) << 16 | uint32_t(seed[4]) << 8 | seed[5];
    EXPECT_EQ(hex(ecu.req(cat({0x27, 0x12}, be32(ecusim::sa2Compute(s, ecusim::defaultSa2Program()).key)))), "7F2735");
}

TEST(SimEcuModel, SignatureOnlyCheckMemoryForm) {
    Ecu ecu;
    const Bytes data(32, 0x17);
    driveTo(ecu, Stage::Downloaded, data);
    const auto d = ecusim::Sha256::of(data);
    // This form carries only the 32-byte SHA-256 digest of the data after 31 01 02 02, with no
    // address.
    EXPECT_EQ(hex(ecu.req(cat({0x31, 0x01, 0x02, 0x02}, Bytes(d.begin(), d.end())))), "7101020200");
}

TEST(SimEcuModel, AnswerDelayIsWaitedForInProcess) {
    ecusim::EcuConfig cfg;
    cfg.faults.answerDelayMs = 150;
    Ecu ecu(cfg);
    Bytes rq{0x22, 0xF1, 0x89};
    ASSERT_TRUE(ecu.transport()->boSendUDS(IF_SOCKET_PHY, rq.data(), 3));
    uint8_t buf[64];
    // The answer is due after 150 ms, so the first 100 ms wait returns 0 bytes.
    EXPECT_EQ(ecu.transport()->iReceive(0x22, buf, sizeof buf, 100), 0);  // not within 100 ms
    // The next wait gets the 7-byte answer: 62 F1 89 and the four characters 0220.
    EXPECT_EQ(ecu.transport()->iReceive(0x22, buf, sizeof buf, 100), 7);  // the remaining 50 ms
    EXPECT_EQ(hex(Bytes(buf, buf + 3)), "62F189");
}

TEST(SimEcuModel, RefusalRulesAnswerTheNthMatchingRequestOrNotAtAll) {
    ecusim::EcuConfig cfg;
    ecusim::RefusalRule second, silent;
    // The head may contain spaces. :31@2 answers NRC 31 to the second matching request only. :none
    // with no count hits only the first match, as the later 10 03 shows.
    ASSERT_TRUE(ecusim::parseRefusalRule("22 F1 89:31@2", second));
    ASSERT_TRUE(ecusim::parseRefusalRule("1003:none", silent));
    cfg.faults.refusals = {second, silent};
    Ecu ecu(cfg);
    EXPECT_TRUE(ecu.all({0x10, 0x03}).empty());               // received, never answered
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x87})), hex(cat({0x62, 0xF1, 0x87}, text("5G0920861A"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x89})), hex(cat({0x62, 0xF1, 0x89}, text("0220"))));
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x89})), "7F2231");    // the second match
    EXPECT_EQ(hex(ecu.req({0x22, 0xF1, 0x89})), hex(cat({0x62, 0xF1, 0x89}, text("0220"))));
    // The unanswered 10 03 left the session unchanged.
    EXPECT_EQ(ecusim::InProcess::model().session(), 0x01);    // the unanswered request changed nothing
    EXPECT_EQ(hex(ecu.req({0x10, 0x03})), "5003003201F4");
    const ecusim::Report r = ecusim::InProcess::model().report();
    // Injected answers are listed in the order they happened; -1 marks a request left unanswered.
    ASSERT_EQ(r.injected.size(), 2u);
    EXPECT_EQ(hex(r.injected[0].head), "1003");
    EXPECT_EQ(r.injected[0].nrc, -1);
    EXPECT_EQ(hex(r.injected[1].head), "22F189");
    EXPECT_EQ(r.injected[1].nrc, 0x31);
    EXPECT_TRUE(r.violations.empty());
    // Injected answers count neither as violations nor as the ECU's own refusals, though NRC 31
    // would otherwise be one.
    EXPECT_TRUE(r.refusals.empty());
    EXPECT_EQ(r.notes.size(), 2u);

    // Rejected rules: an empty rule, a missing colon, an odd number of head digits, a one-digit or
    // non-hex code, a zero or missing count, a non-hex head, and code 78.
    for (const char* bad : {"", "10", "1:22", "10:2", "10:zz", "10:22@0", "10:22@", "xy:22", "10:78"}) {
        ecusim::RefusalRule rule;
        EXPECT_FALSE(ecusim::parseRefusalRule(bad, rule)) << bad;
    }
}
