/*
 * Tests SendReceive's retry loop by giving it a scripted attempt callback in place of a real
 * channel, and also checks MakeUdsOptions and VersionText. MakeConfig builds a Config from
 * argv-style arguments that always include the addresses and target IP, so each case only adds
 * options. RunScript captures stdout, so the responses the loop prints can be compared exactly.
 * Each attempt takes the next script step with at(), so the script length must cover every attempt
 * the loop makes.
 */
#include "tool/send_receive.h"

#include "kestrum_version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

Config MakeConfig(std::vector<const char*> extra) {
    std::vector<const char*> args{"quorvel", "--source_address", "0x0E80", "--target_address", "0x1014",
                                  "--target_ip", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Config::Create(static_cast<int>(args.size()), args.data());
}

struct LoopRun {
    int exitCode;
    int attempts;
    std::string out;
};

// Runs the loop with scripted attempt outcomes: a result, nullopt (channel not opened) or a
// thrown error (an empty response with status -1 in the script).
LoopRun RunScript(const Config& config, std::vector<std::optional<uds::UdsResult>> script) {
    // Attempts are counted inside the lambda, so the count covers attempts that threw or returned
    // nullopt as well as those that produced an answer.
    LoopRun run{0, 0, ""};
    testing::internal::CaptureStdout();
    run.exitCode = quorvel::SendReceive(config, [&]() -> std::optional<uds::UdsResult> {
        auto step = script.at(run.attempts++);
        // A status below zero is the script's way of asking for an exception, so the loop has to
        // survive a throwing attempt and go on to the next retry.
        if (step && step->status < 0) throw std::runtime_error("attempt failed");
        return step;
    });
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

TEST(SendReceive, RetriesUntilASuccessfulResponseAndPrintsEveryResponse) {
    const uds::UdsResult negative{2, {0x7F, 0x22, 0x31}};
    const uds::UdsResult positive{0, {0x62, 0xF1, 0x87, 0x0a}};
    const uds::UdsResult thrown{-1, {}};
    const uds::UdsResult busy{1, {0x7F, 0x22, 0x21}};

    // Four attempts: channel not opened, thrown error, negative, positive. Only the two answers
    // that came back are printed, and the positive one ends the loop with 0.
    LoopRun run = RunScript(MakeConfig({"--retries", "4"}), {std::nullopt, thrown, negative, positive});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.attempts, 4);
    EXPECT_EQ(run.out, "7F 22 31\n62 F1 87 0A\n");

    // With no --retries the loop makes a single attempt; its negative answer is printed and the
    // result is -1.
    run = RunScript(MakeConfig({}), {negative});
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.attempts, 1);
    EXPECT_EQ(run.out, "7F 22 31\n");

    run = RunScript(MakeConfig({"--retries", "2", "--timeout", "0"}), {busy, busy});
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.out, "7F 22 21\n7F 22 21\n");

    // With --spr an empty positive result counts as success and prints an empty line.
    run = RunScript(MakeConfig({"--spr"}), {uds::UdsResult{0, {}}});  // suppressed positive response
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "\n");

    // Zero retries means the callback is never called and nothing is printed.
    run = RunScript(MakeConfig({"--retries", "0"}), {});
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.attempts, 0);
    EXPECT_EQ(run.out, "");
}

// The first attempt sleeps 1.1 s, longer than the 1 s timeout, so none of the remaining retries
// may start.
TEST(SendReceive, NoAttemptStartsAfterTheDeadline) {
    Config config = MakeConfig({"--retries", "5", "--timeout", "1"});
    int attempts = 0;
    int exitCode = quorvel::SendReceive(config, [&]() -> std::optional<uds::UdsResult> {
        ++attempts;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return std::nullopt;
    });
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(attempts, 1);
}

TEST(SendReceive, OptionsAndVersionText) {
    // These options do not change maxRequests, which stays 5. The three timing options map one to
    // one onto the millisecond fields.
    auto options = quorvel::MakeUdsOptions(MakeConfig({"--p3_client", "1", "--p2_server", "2", "--p2_ext_server", "3", "--spr"}));
    EXPECT_EQ(options.maxRequests, 5);
    EXPECT_EQ(options.p3Client_ms, 1u);
    EXPECT_EQ(options.p2Server_ms, 2u);
    EXPECT_EQ(options.p2ExtServer_ms, 3u);
    EXPECT_TRUE(options.suppressPositiveResponse);

    // The build's one version and build number.
    const std::string prefix = std::string("Quorvel: ") + KESTRUM_VERSION + " (" + KESTRUM_BUILD_NUMBER + ") ";
    EXPECT_EQ(quorvel::VersionText().rfind(prefix, 0), 0u) << quorvel::VersionText();
    EXPECT_TRUE(std::regex_match(quorvel::VersionText().substr(prefix.size()),
                                 std::regex(R"([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2})")))
        << quorvel::VersionText();
    EXPECT_TRUE(std::regex_match(KESTRUM_VERSION, std::regex(R"(\d+\.\d+\.\d+)")));
}

}  // namespace
