// The run record as the UDS engine's events and the logger's error lines drive it: which step
// a failure is pinned on, what a block's result is, and that the report file is written whole.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events/event_bus.h"
#include "flasher/flash_seq.h"
#include "flasher/progress.h"
#include "flasher/run_record.h"
#include "flasher/run_report.h"
#include "support/child_process.h"
#include "uds/uds_events.h"

namespace {

using station::RunFacts;
using station::RunRecord;

// One step of a scripted run: a request with its answer, or an error line.
struct Step {
    std::vector<uint8_t> request;  // empty: only the error line
    int result;                    // the engine's result for the request
    std::vector<uint8_t> answer;
    const char* error;  // logged after the answer, or nullptr
    int block = 255;    // block number of the current command
};

void play(RunRecord& record, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        FLASH__stFlashCmd.u8BlockNo = static_cast<uint8_t>(s.block);
        FLASH__stFlashCmd.u32MemSize = 4096;
        FLASH__stFlashCmd.u32MemSizeComp = 0;
        if (!s.request.empty()) {
            eventBus.notify(UdsRequestSent{s.request.data(), static_cast<uint32_t>(s.request.size())});
            eventBus.notify(UdsAnswerReceived{s.request[0], s.result, s.answer.data(),
                                              static_cast<uint16_t>(s.answer.size())});
        }
        if (s.error != nullptr) record.onError(s.error);
    }
}

const std::vector<uint8_t> kTransfer(2 + 1000, 0x36);

TEST(RunRecord, FailedStepAndBlockResultsFollowTheEvents) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int status;
        std::string step;
        int block;
        std::string firstError;
        std::vector<std::string> blockResults;  // by order of appearance
        uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"refused key, then the error ending's reset fails too",
         {{{0x27, 0x01}, 0, {0x67, 0x01, 1, 2, 3, 4}, nullptr},
          {{0x27, 0x02, 9, 9}, 1, {0x7F, 0x27, 0x35}, "UDS: SID 0x27 .. Negative Response 0x35 - \"invalidKey\""},
          {{}, 0, {}, "FLASH: ECU Security Access Failed"},
          {{0x11, 0x01}, 1, {}, "UDS: SID 0x11 .. Can't get response (Timeout 50ms)"},
          {{}, 0, {}, "     ***     FATAL ERROR!   ***"}},
         5, "security_access", -1, "UDS: SID 0x27 .. Negative Response 0x35 - \"invalidKey\"", {}, 0},
        {"the reset after programming fails",
         {{{0x31, 0x01, 0xFF, 0x01}, 0, {0x71, 0x01, 0xFF, 0x01, 0x00}, nullptr},
          {{0x11, 0x01}, 1, {}, "UDS: SID 0x11 .. Can't get response (Timeout 50ms)"},
          {{}, 0, {}, "ECU Reset after Programming failed"}},
         7, "reset", -1, "UDS: SID 0x11 .. Can't get response (Timeout 50ms)", {}, 0},
        {"a check that fails marks its block failed, the block before stays programmed",
         {{{0x31, 0x01, 0xFF, 0x00}, 0, {0x71, 0x01, 0xFF, 0x00, 0x00}, nullptr, 0},
          {{0x34, 0x00, 0x44}, 0, {0x74, 0x20, 0x0F, 0xFF}, nullptr, 0},
          {kTransfer, 0, {0x76, 0x01}, nullptr, 0},
          {{0x37}, 0, {0x77}, nullptr, 0},
          {{0x31, 0x01, 0x02, 0x02}, 0, {0x71, 0x01, 0x02, 0x02, 0x00}, nullptr, 0},
          {{0x31, 0x01, 0xFF, 0x00}, 0, {0x71, 0x01, 0xFF, 0x00, 0x00}, nullptr, 1},
          {{0x34, 0x00, 0x44}, 0, {0x74, 0x20, 0x0F, 0xFF}, nullptr, 1},
          {kTransfer, 0, {0x76, 0x01}, nullptr, 1},
          {{0x37}, 0, {0x77}, nullptr, 1},
          {{0x31, 0x01, 0x02, 0x02}, 0, {0x71, 0x01, 0x02, 0x02, 0x01}, "UDS: CheckMem Failed - Addr:0x00090000 Result: 01",
           1}},
         5, "check_memory", 1, "UDS: CheckMem Failed - Addr:0x00090000 Result: 01", {"programmed", "failed"}, 2000},
        {"a transfer that fails: only the accepted data count",
         {{{0x34, 0x00, 0x44}, 0, {0x74, 0x20, 0x0F, 0xFF}, nullptr, 1},
          {kTransfer, 0, {0x76, 0x01}, nullptr, 1},
          {kTransfer, 1, {}, "UDS: SID 0x36 .. Can't get response (Timeout 50ms)", 1},
          {{}, 0, {}, "UDS: TDB Transfer Failed BlockNo:2/5 BlockSequenceCounter:2 Size:0x03E8", 1}},
         5, "download", 1, "UDS: SID 0x36 .. Can't get response (Timeout 50ms)", {"failed"}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord record;
        record.start("banner", {});
        play(record, c.steps);
        const RunFacts f = record.finish(c.status);
        EXPECT_EQ(c.status, f.exitStatus);
        EXPECT_EQ(c.step, f.failedStep);
        EXPECT_EQ(c.block, f.failedBlock);
        if (!c.firstError.empty()) {
            EXPECT_EQ(c.firstError, f.firstError);
        }
        std::vector<std::string> results;
        for (const auto& b : f.blocks) results.push_back(b.result);
        EXPECT_EQ(c.blockResults, results);
        EXPECT_EQ(c.bytes, f.bytesDownloaded);
        // Frozen: later events change nothing.
        play(record, {{kTransfer, 0, {0x76, 0x02}, "late error"}});
        EXPECT_EQ(c.bytes, record.finish(0).bytesDownloaded);
    }
}

TEST(RunRecord, ASignalPinsTheFailureOnThePhaseItInterrupted) {
    RunRecord record;
    record.start("banner", {});
    play(record, {{{0x34, 0x00, 0x44}, 0, {0x74, 0x20, 0x0F, 0xFF}, nullptr, 1},
                  {kTransfer, 1, {}, "UDS: SID 0x36 .. Can't get response (Timeout 50ms)", 1}});
    const RunFacts f = record.finish(15);
    EXPECT_EQ("download", f.failedStep);
    EXPECT_EQ(1, f.failedBlock);
    ASSERT_EQ(1u, f.blocks.size());
    EXPECT_EQ("failed", f.blocks[0].result);
    EXPECT_EQ(4096u, f.blocks[0].bytesTotal);
    EXPECT_NE(std::string::npos, station::reportJson(f).find("\"reason\": \"ended by SIGTERM\""));
    EXPECT_NE(std::string::npos, station::summaryText(f).find("failed step: Downloading block 1"));
}

TEST(RunReport, TextsFromTheEcuOrTheLogAreEscaped) {
    RunFacts f;
    f.exitStatus = 5;
    f.failedStep = "download";
    f.firstError = std::string("a \"quoted\" \\ path\n\x01\xC3");
    const std::string json = station::reportJson(f);
    EXPECT_NE(std::string::npos, json.find(R"("first_error": "a \"quoted\" \\ path\n\u0001\u00c3")")) << json;
    EXPECT_EQ('\n', json.back());
}

TEST(RunReport, WrittenWholeOrNotAtAll) {
    testsupport::TempDir dir;
    std::string error;
    EXPECT_FALSE(station::writeFileAtomically(dir.path() + "/missing/report.json", "{}", &error));
    EXPECT_NE(std::string::npos, error.find("/missing/report.json.tmp.")) << error;

    const std::string path = dir.path() + "/report.json";
    ASSERT_TRUE(station::writeFileAtomically(path, "{\"a\": 1}\n", &error)) << error;
    ASSERT_TRUE(station::writeFileAtomically(path, "{\"b\": 2}\n", &error)) << error;
    EXPECT_EQ("{\"b\": 2}\n", testsupport::readFile(path));
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(3u, names.size());  // ".", ".." and the report: no temporary file left
}

TEST(Progress, SizesAndClockTexts) {
    EXPECT_EQ("512 B", station::formatBytes(512));
    EXPECT_EQ("1.5 KiB", station::formatBytes(1536));
    EXPECT_EQ("64.0 MiB", station::formatBytes(64ull << 20));
    EXPECT_EQ("0:59", station::formatClock(59.4));
    EXPECT_EQ("1:05", station::formatClock(65));
    EXPECT_EQ("1:01:05", station::formatClock(3665));
}

}  // namespace
