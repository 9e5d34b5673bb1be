// kestrum_flasher --events against the simulated ECU: the JSON lines tell the run as it went
// (phases, the file choice, progress, errors, the ending with the exit code), and a stream that
// nobody reads neither holds the flash nor loses its ending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/station.h"

namespace {

using namespace e2e;
using Json = nlohmann::json;

// Parses each newline-separated line as JSON without throwing: a line that fails to parse becomes
// a discarded value, which is reported as a test failure and left out, so callers get only the
// lines that parsed.
std::vector<Json> Lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        Json j = Json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
}

// Keeps the lines whose "event" field equals kind; a line without that field is read as the empty
// kind.
std::vector<Json> OfKind(const std::vector<Json>& lines, const std::string& kind) {
    std::vector<Json> found;
    for (const Json& j : lines)
        if (j.value("event", "") == kind) found.push_back(j);
    return found;
}

class Events : public ProgramsBuilt {};

TEST_F(Events, TellTheRunAsItGoes) {
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
        int exitCode;
    };
    // Both cases check the same frame: the connect phase first, exactly one ending, which is last
    // and carries the exit code, and timestamps that never go back.
    const Case cases[] = {
        {"a whole flash", {}, 0},
        // The ECU refuses the download: error lines, then the ending with the failure.
        {"a refused download", {"--refuse", "34:70"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", {"--extern_size", "1048576"}, c.simArgs);
        ASSERT_TRUE(station.ready());
        const std::string file = station.dir + "/events.jsonl";
        const ProcessResult run =
            RunProcess(station.flasher({"--events", file}), "", std::chrono::seconds(180));
        EXPECT_EQ(run.exitCode, c.exitCode) << readFile(station.log());
        const std::vector<Json> lines = Lines(readFile(file));
        // At least the connect phase, the file choice and the ending, which are three different
        // lines.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front()["event"], "phase");
        EXPECT_EQ(lines.front()["phase"], "connect");
        EXPECT_EQ(lines.back()["event"], "ending");
        EXPECT_EQ(lines.back()["exit_code"], run.exitCode);
        // The ending is the last line and must also be the only one, so an early ending cannot
        // hide behind a later one.
        EXPECT_EQ(OfKind(lines, "ending").size(), 1u);
        double last = 0;
        for (const Json& j : lines) {
            EXPECT_GE(j["t"].get<double>(), last) << j.dump();
            last = j["t"].get<double>();
        }
        const auto chosen = OfKind(lines, "file_chosen");
        ASSERT_EQ(chosen.size(), 1u);
        ASSERT_FALSE(chosen[0]["blocks"].empty());
        EXPECT_EQ(chosen[0]["blocks"][0]["decision"], "program");
        // Progress at most ten times a second, never beyond the download's size.
        const auto progress = OfKind(lines, "progress");
        // Each progress line stays within its total, and consecutive ones are at least 0.099 s
        // apart, just under the 0.1 s that ten a second gives.
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_LE(progress[i]["bytes"].get<uint64_t>(), progress[i]["total"].get<uint64_t>());
            if (i > 0) {
                EXPECT_GE(progress[i]["t"].get<double>() - progress[i - 1]["t"].get<double>(), 0.099);
            }
        }
        const auto errors = OfKind(lines, "error");
        if (c.exitCode == 0) {
            EXPECT_EQ(lines.back()["result"], "Programming Okay");
            // gtest evaluates the streamed message only when the expectation fails, so
            // errors.front() is reached only when errors is non-empty.
            EXPECT_TRUE(errors.empty()) << errors.front().dump();
            const auto ended = OfKind(lines, "download_ended");
            ASSERT_FALSE(ended.empty());
            // Every download that ended reports all its bytes sent.
            for (const Json& e : ended) EXPECT_EQ(e["bytes"], e["total"]);
        } else {
            EXPECT_FALSE(errors.empty());
        }
    }
}

// The test reads the pipe only after the flasher has exited, so every write beyond the pipe's
// capacity finds it full; the run passes only if the flasher neither blocks nor loses its ending.
TEST_F(Events, AStreamNobodyReadsKeepsItsEndingAndHoldsNothing) {
    Station station("127.0.0.1", {"--extern_size", "1048576"}, {});
    ASSERT_TRUE(station.ready());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);  // as small as a pipe gets: full at once
    // The write end is handed over by number as fd:N, so the flasher must inherit it; the pipe is
    // made without close-on-exec.
    const ProcessResult run = RunProcess(station.flasher({"--events", "fd:" + std::to_string(ends[1])}), "",
                                         std::chrono::seconds(180));
    // Closing the test's own write end lets the read loop see end-of-file once the flasher's copy
    // is gone.
    close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << readFile(station.log());
    const std::vector<Json> lines = Lines(text);
    ASSERT_FALSE(lines.empty()) << text;
    EXPECT_EQ(lines.back()["event"], "ending") << text;
    EXPECT_EQ(lines.back()["exit_code"], 0);
    // Some lines or progress updates were dropped, which shows the pipe did fill, yet the ending
    // still arrived.
    EXPECT_GT(lines.back()["dropped"].get<int>() + lines.back()["dropped_progress"].get<int>(), 0) << text;
}

TEST_F(Events, ATargetThatIsNoFileOrNoDescriptorIsRefusedAtStart) {
    Station station("127.0.0.1", {}, {});
    ASSERT_TRUE(station.ready());
    const std::string fifo = station.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, a directory, a descriptor number the test never opens, and a non-number after fd:
    // must each end the run with exit code 2 and a refusal naming that target.
    for (const std::string& target : {fifo, station.dir, std::string("fd:987"), std::string("fd:x")}) {
        SCOPED_TRACE(target);
        const ProcessResult run = RunProcess(station.flasher({"--events", target}), "", std::chrono::seconds(60));
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("kestrum_flasher: refusing the events stream \"" + target + "\""), std::string::npos)
            << run.err;
    }
}

}  // namespace
