// The trace's CAN frames, read back by tshark with the settings the README gives: classic,
// FD and 29-bit frames decode as ISO-TP and UDS, nothing malformed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/trace.h"
#include "support/process_runner.h"
#include "support/child_process.h"

namespace {

std::string TsharkPath() {
    // `command -v` prints tshark's path, or nothing when it is not on the PATH, so an empty result
    // means the test is skipped; the newline it ends with is stripped below so the path can be run
    // as a program.
    std::string path = RunProcess({"/bin/sh", "-c", "command -v tshark"}, "").out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

TEST(TraceCan, FramesDecodeAsIsoTpAndUds) {
    const std::string tshark = TsharkPath();
    if (tshark.empty()) GTEST_SKIP() << "tshark not installed";
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/can.pcapng";
    std::string error;
    trace::Settings settings;
    settings.path = file;
    ASSERT_TRUE(trace::Open(settings, &error)) << error;
    struct Case {
        uint32_t id;  // with CAN_EFF_FLAG for 29-bit identifiers
        bool fd;
        std::vector<uint8_t> data;
        const char* shows;
    };
    // CAN_EFF_FLAG, or-ed into an identifier to mark it as 29-bit.
    const uint32_t eff = 0x80000000u;
    const Case cases[] = {
        {0x7E0, false, {0x02, 0x10, 0x03, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, "Request   Diagnostic Session Control"},
        {0x7E8, false, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4, 0xAA}, "Reply     Diagnostic Session Control"},
        {0x18DA10F1u | eff, false, {0x02, 0x3E, 0x80, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, "Request   Tester Present"},
        {0x7E0, true, {0x00, 0x0A, 0x2E, 0xF1, 0x98, 1, 2, 3, 4, 5, 6, 7, 0xAA, 0xAA, 0xAA, 0xAA},
         "Request   Write Data By Identifier"},
    };
    // The length passed is the data size: 8 for the classic frames and 16 for the FD one. The
    // third argument is 0 for every frame.
    for (const Case& c : cases) trace::CanFrame(c.id, static_cast<uint8_t>(c.data.size()), 0, c.fd, c.data.data());
    const trace::Summary summary = trace::Close();
    EXPECT_EQ(summary.records, 4u);
    // These settings tell tshark which identifiers carry ISO-TP and to hand ISO-TP payloads to
    // UDS; without them the frames would not show the service names looked for below.
    const std::vector<std::string> settingsArgs{"-o", "iso15765.can.ids:0x7E0,0x7E8", "-o",
                                                "iso15765.can.extended_ids:0x18DA10F1,0x18DAF110", "-d",
                                                "iso15765.subdissector,uds"};
    std::vector<std::string> args{tshark, "-r", file};
    args.insert(args.end(), settingsArgs.begin(), settingsArgs.end());
    const ProcessResult all = RunProcess(args, "");
    for (const Case& c : cases) EXPECT_NE(all.out.find(c.shows), std::string::npos) << all.out;
    // The filter keeps any frame not decoded as UDS or flagged as malformed or as an error, so
    // empty output means all four frames decoded cleanly.
    args.insert(args.end(), {"-Y", "!uds || _ws.malformed || _ws.expert.severity == error"});
    EXPECT_EQ(RunProcess(args, "").out, "");
}

}  // namespace
