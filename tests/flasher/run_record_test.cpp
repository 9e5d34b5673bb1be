// The run record as the procedure's run events and the logger's error lines drive it: which
// step a failure is pinned on, what a block's result is, and that the report file is written
// whole.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events/event_bus.h"
#include "flasher/run_events.h"
#include "flasher/progress.h"
#include "flasher/run_record.h"
#include "flasher/run_report.h"
#include "flasher/status_events.h"
#include "support/child_process.h"
#include "uds/uds_events.h"

namespace {

using station::RunFacts;
using station::RunRecord;

// One step of a scripted run, as the procedure, the transfer routine and the logger tell it.
struct Step {
    // Each kind becomes one call in play: Phase enters a named phase, Erase and Check end a step
    // with a pass flag, Begin and End bracket a block's download, Accepted reports bytes the ECU
    // took, Ending announces the run's result, and Error goes straight to RunRecord::onError as a
    // logger error line would.
    enum Kind { Phase, Erase, Check, Begin, Accepted, End, Ending, Error } kind;
    // Stays -1 for kinds that carry no block, so a phase entered without a block, like
    // security_access or reset, belongs to no block.
    int block = -1;      // Phase, Erase, Check, Begin, End
    // One field holds both flags and counts: a bool passed in becomes 0 or 1, and play turns it
    // back with != 0.
    long long value = 0;  // Erase/Check/End: passed or accepted; Begin/Accepted: bytes; Ending: result
    const char* text = nullptr;  // Phase: its name; Error: the line
};

// The helpers brace-initialise a Step, so every field they omit keeps its default: text stays null
// for all but phase and error, and block stays -1 for accepted, ending and error.
Step phase(const char* name, int block = -1) { return {Step::Phase, block, 0, name}; }
Step erase(int block, bool passed) { return {Step::Erase, block, passed}; }
Step check(int block, bool passed) { return {Step::Check, block, passed}; }
Step begin(int block, long long bytes) { return {Step::Begin, block, bytes}; }
// No block here because the accepted-data event carries only a byte count; the record has to
// credit it to the download that is open.
Step accepted(long long bytes) { return {Step::Accepted, -1, bytes}; }
Step end(int block, bool ok) { return {Step::End, block, ok}; }
Step ending(int result) { return {Step::Ending, -1, result}; }
Step error(const char* line) { return {Step::Error, -1, 0, line}; }

// Every kind but Error reaches the record through the global eventBus, in the order of the vector;
// Error calls onError directly.
void play(RunRecord& record, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Phase: eventBus.notify(station::PhaseEntered{s.text, s.block}); break;
            // Erase and check end as the same StepEnded event, told apart only by the step name,
            // which matches the phase names used in programmed.
            case Step::Erase: eventBus.notify(station::StepEnded{"erase", s.block, s.value != 0}); break;
            case Step::Check: eventBus.notify(station::StepEnded{"check_memory", s.block, s.value != 0}); break;
            case Step::Begin:
                eventBus.notify(station::DownloadBegun{s.block, static_cast<unsigned long long>(s.value)});
                break;
            case Step::Accepted: eventBus.notify(UdsTransferDataAccepted{static_cast<uint32_t>(s.value)}); break;
            case Step::End: eventBus.notify(station::DownloadEnded{s.block, s.value != 0}); break;
            case Step::Ending: eventBus.notify(station::RunEnding{static_cast<int>(s.value)}); break;
            case Step::Error: record.onError(s.text); break;
        }
    }
}

// One block programmed: erase, a download of 1000 bytes (of 4096 planned) and the check.
std::vector<Step> programmed(int block, bool checkPasses) {
    // Only 1000 of the 4096 bytes begun are accepted, so two programmed blocks add up to 2000 in
    // bytesDownloaded while each block still plans 4096.
    return {phase("erase", block),         erase(block, true), phase("download", block), begin(block, 4096),
            accepted(1000),                end(block, true),   phase("check_memory", block), check(block, checkPasses)};
}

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
    // In the first case the ending (5) and the reset that fails inside it come after the refused
    // key, yet the failed step stays security_access and the first error stays the key's line.
    const std::vector<Case> cases = {
        {"refused key, then the error ending's reset fails too",
         {phase("security_access"), error("UDS: SID 0x27 .. Negative Response 0x35 - \"invalidKey\""),
          error("FLASH: ECU Security Access Failed"), ending(5), phase("reset"),
          error("UDS: SID 0x11 .. Can't get response (Timeout 50ms)"), error("     ***     FATAL ERROR!   ***")},
         5, "security_access", -1, "UDS: SID 0x27 .. Negative Response 0x35 - \"invalidKey\"", {}, 0},
        {"the reset after programming fails",
         {phase("dependencies"), phase("reset"), error("UDS: SID 0x11 .. Can't get response (Timeout 50ms)"),
          error("ECU Reset after Programming failed"), ending(7)},
         7, "reset", -1, "UDS: SID 0x11 .. Can't get response (Timeout 50ms)", {}, 0},
        {"a check that fails marks its block failed, the block before stays programmed",
         [] {
             // Block 0 passes its check and block 1 fails it; the error line logged after the
             // failed check becomes the first error and pins check_memory on block 1.
             std::vector<Step> steps = programmed(0, true);
             for (const Step& s : programmed(1, false)) steps.push_back(s);
             steps.push_back(error("UDS: CheckMem Failed - Addr:0x00090000 Result: 01"));
             return steps;
         }(),
         5, "check_memory", 1, "UDS: CheckMem Failed - Addr:0x00090000 Result: 01", {"programmed", "failed"}, 2000},
        {"a transfer that fails: only the accepted data count",
         {phase("download", 1), begin(1, 4096), accepted(1000),
          error("UDS: SID 0x36 .. Can't get response (Timeout 50ms)"),
          error("UDS: TDB Transfer Failed BlockNo:2/5 BlockSequenceCounter:2 Size:0x03E8"), end(1, false)},
         5, "download", 1, "UDS: SID 0x36 .. Can't get response (Timeout 50ms)", {"failed"}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record per case: nothing from one case leaks into the next.
        RunRecord record;
        record.start("banner", {});
        play(record, c.steps);
        // Status 5 or 7 is passed in here; the Ending step only tells the record that an ending
        // began.
        const RunFacts f = record.finish(c.status);
        EXPECT_EQ(c.status, f.exitStatus);
        EXPECT_EQ(c.step, f.failedStep);
        EXPECT_EQ(c.block, f.failedBlock);
        // An empty expectation would skip the comparison; every case here names one.
        if (!c.firstError.empty()) {
            EXPECT_EQ(c.firstError, f.firstError);
        }
        std::vector<std::string> results;
        for (const auto& b : f.blocks) results.push_back(b.result);
        EXPECT_EQ(c.blockResults, results);
        EXPECT_EQ(c.bytes, f.bytesDownloaded);
        // Frozen: later events change nothing.
        play(record, {accepted(1000), error("late error")});
        // finish is called again with status 0, yet the bytes stay those of the first finish even
        // though accepted(1000) was played after it.
        EXPECT_EQ(c.bytes, record.finish(0).bytesDownloaded);
    }
}

TEST(RunRecord, ASignalPinsTheFailureOnThePhaseItInterrupted) {
    const char* const timeout = "UDS: SID 0x36 .. Can't get response (Timeout 50ms)";
    const struct {
        const char* name;
        bool unpackedBefore;  // the unpacking logged "PDX: Already unpacked" in an earlier step
        bool errorInStep;     // the interrupted step logged an error line
        const char* firstError;
    } cases[] = {
        {"error in the step", false, true, timeout},
        {"unpacked before, error in the step", true, true, timeout},
        {"unpacked before, no error in the step", true, false, ""},
        {"an earlier step's error", false, false, ""},
    };
    // Each case enters choose_file, logs one line, then enters download of block 1 with 4096 bytes
    // planned and finishes with 15 without any RunEnding; only the error lines differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord record;
        record.start("banner", {});
        play(record, {phase("choose_file")});
        // The expected first errors show that neither the already-unpacked line nor an earlier
        // step's error counts; only an error logged in the interrupted step does.
        if (c.unpackedBefore) {
            play(record, {error("PDX: Already unpacked: /data/pkg")});
            eventBus.notify(PackagesUnpacked{});
        } else {
            play(record, {error("ODX: an earlier error that did not end the run")});
        }
        play(record, {phase("download", 1), begin(1, 4096)});
        if (c.errorInStep) play(record, {error(timeout)});
        const RunFacts f = record.finish(15);
        EXPECT_EQ("download", f.failedStep);
        EXPECT_EQ(1, f.failedBlock);
        EXPECT_EQ(c.firstError, f.firstError);
        // The open block is failed although no DownloadEnded came, and its total is the 4096 given
        // at its begin.
        ASSERT_EQ(1u, f.blocks.size());
        EXPECT_EQ("failed", f.blocks[0].result);
        EXPECT_EQ(4096u, f.blocks[0].bytesTotal);
        const std::string json = station::reportJson(f);
        EXPECT_NE(std::string::npos, json.find("\"reason\": \"ended by SIGTERM\"")) << json;
        // An empty first error is written as JSON null, not as an empty string.
        if (c.firstError[0] == '\0') {
            EXPECT_NE(std::string::npos, json.find("\"first_error\": null")) << json;
        }
        EXPECT_NE(std::string::npos, station::summaryText(f).find("failed step: Downloading block 1"));
    }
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
    // The content goes first to a temporary file named after the target plus ".tmp.", so a missing
    // folder fails there and the error names that path.
    EXPECT_FALSE(station::writeFileAtomically(dir.path() + "/missing/report.json", "{}", &error));
    EXPECT_NE(std::string::npos, error.find("/missing/report.json.tmp.")) << error;

    const std::string path = dir.path() + "/report.json";
    ASSERT_TRUE(station::writeFileAtomically(path, "{\"a\": 1}\n", &error)) << error;
    // The second write replaces the first whole; the read below sees only the second content.
    ASSERT_TRUE(station::writeFileAtomically(path, "{\"b\": 2}\n", &error)) << error;
    EXPECT_EQ("{\"b\": 2}\n", testsupport::readFile(path));
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(3u, names.size());  // ".", ".." and the report: no temporary file left
}

// Below 1024 bytes the count is shown whole, above with one decimal (1536 is 1.5 KiB); the clock
// shows minutes:seconds, with hours only from 3600 s (3665 is 1:01:05).
TEST(Progress, SizesAndClockTexts) {
    EXPECT_EQ("512 B", station::formatBytes(512));
    EXPECT_EQ("1.5 KiB", station::formatBytes(1536));
    EXPECT_EQ("64.0 MiB", station::formatBytes(64ull << 20));
    EXPECT_EQ("0:59", station::formatClock(59.4));
    EXPECT_EQ("1:05", station::formatClock(65));
    EXPECT_EQ("1:01:05", station::formatClock(3665));
}

}  // namespace
