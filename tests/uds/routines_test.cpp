// File downloads, erase, check memory, update execution, programming checks and the wait
// for the ECU.
#include <fstream>

#include "uds_fixture.h"

using namespace udstest;

namespace {

std::string WriteTempFile(const std::string& name, const Bytes& content) {
    const std::string path = ::testing::TempDir() + name + "_" + std::to_string(getpid());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
}

}  // namespace

// The ECU's answer 74 20 00 0C gives a two-byte maximum block length of 0x000C. That leaves 10
// data bytes after the SID and the counter, so the 25 bytes go out as blocks of 10, 10 and 5, with
// counters 1 to 3.
TEST_F(UdsTest, FileDownloadSendsTheFileBlockByBlock) {
    Bytes content(25);
    // Each byte of the file is distinct (0xA0, 0xA1, ...), so a block cut at the wrong offset
    // would not match its expected request.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string path = WriteTempFile("uds_block", content);
    tr.ExpectPhy(H("34 11 44 00 00 20 00 00 00 00 19"), {{H("74 20 00 0C")}});
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes req{0x36, static_cast<uint8_t>(i + 1)};
        // Block i covers bytes [10i, min(10i+10, 25)), which gives 0–10, 10–20 and 20–25.
        const size_t from = i * 10u, to = std::min<size_t>(from + 10, content.size());
        req.insert(req.end(), content.begin() + from, content.begin() + to);
        tr.ExpectPhy(req, {{Bytes{0x76, static_cast<uint8_t>(i + 1)}}});
    }
    tr.ExpectPhy(H("37"), {{H("77")}});
    EXPECT_TRUE(UDS_boDoTransferDataBlock(0x44, 0x11, 0x2000, 25, FileSource(path, 25).source(), 25));
    EXPECT_TRUE(Has("UDS: TDB Transfered BlockNo:3/3 BlockSequenceCounter:3 Size:0x0005"));
    std::remove(path.c_str());
}

// The 20-byte file is checked against 25 only after RequestDownload has been answered, so exactly
// one request goes out and TransferData never starts.
TEST_F(UdsTest, FileDownloadRefusals) {
    const std::string path = WriteTempFile("uds_short", Bytes(20, 0x55));
    tr.ExpectPhy(H("34 00 44 00 00 20 00 00 00 00 19"), {{H("74 20 00 0C")}});
    EXPECT_FALSE(UDS_boDoTransferDataBlock(0x44, 0x00, 0x2000, 25, FileSource(path, 25).source(), 25));
    EXPECT_TRUE(Has("UDS: file " + path + " has size 20 but requested were 25"));
    EXPECT_EQ(tr.sent.size(), 1u);  // no TransferData, no RequestTransferExit

    // A missing file is refused before anything is sent. tr.sent still holds only the earlier
    // RequestDownload.
    EXPECT_FALSE(UDS_boTransferChunks(FileSource(path + ".missing", 20).source(), 20, 10));
    EXPECT_TRUE(Has("UDS: Can't open file " + path + ".missing"));
    EXPECT_EQ(tr.sent.size(), 1u);
    std::remove(path.c_str());
}

// In the request, the low nibble of alfid gives the address length and the high nibble the size
// length. With 0x14, the size 0x1F000 goes out as its low byte 00. The answer must be exactly 71
// 01 FF 00 plus one result byte, and 00 means success. Lengths of 5 or 7 are refused with no
// request sent.
TEST_F(UdsTest, EraseMemory) {
    struct Case {
        uint8_t alfid;
        const char* request;  // nullptr: refused
        const char* answer;
        bool ok;
        const char* line;
    } cases[] = {
        {0x44, "31 01 FF 00 44 00 08 00 00 00 01 F0 00", "71 01 FF 00 00", true,
         "UDS: EraseMem Okay Addr:0x00080000"},
        {0x14, "31 01 FF 00 14 00 08 00 00 00", "71 01 FF 00 03", false,
         "UDS: EraseMem Failed - Addr:0x00080000 Result: 03"},
        {0x44, "31 01 FF 00 44 00 08 00 00 00 01 F0 00", "71 01 FF 00", false,
         "UDS: EraseMem Failed to much Data in Answer - Addr:0x00080000"},
        {0x44, "31 01 FF 00 44 00 08 00 00 00 01 F0 00", "71 01 FF 00 00 00", false,
         "UDS: EraseMem Failed to much Data in Answer - Addr:0x00080000"},
        {0x45, nullptr, nullptr, false, "UDS: EraseMem Failed - Invalid MemoryAddress Length 0x05"},
        {0x74, nullptr, nullptr, false, "UDS: EraseMem Failed - Invalid MemorySize Length 0x07"},
    };
    for (const auto& c : cases) {
        // Refused cases expect no exchange, so only the logged line is checked for them.
        if (c.request) tr.ExpectPhy(H(c.request), {{H(c.answer)}});
        EXPECT_EQ(UDS_boDoEraseMemory(c.alfid, 0x80000, 0x1F000), c.ok) << c.line;
        EXPECT_TRUE(Has(c.line)) << c.line;
    }
}

// The long form sends alfid, address and size, then the two-byte signature length and the
// signature. A result byte of 01 fails. Alfid 0x64 asks for a six-byte size and is refused
// locally.
TEST_F(UdsTest, CheckMemoryBothForms) {
    const Bytes sig = H("DE AD BE EF");
    tr.ExpectPhy(H("31 01 02 02 44 00 08 00 00 00 01 F0 00 00 04 DE AD BE EF"), {{H("71 01 02 02 00")}});
    EXPECT_TRUE(UDS_boDoCheckMemory(0x44, 0x80000, 0x1F000, 4, sig.data()));
    EXPECT_TRUE(Has("UDS: CheckMem Okay - Addr:0x00080000"));
    tr.ExpectPhy(H("31 01 02 02 44 00 08 00 00 00 01 F0 00 00 04 DE AD BE EF"), {{H("71 01 02 02 01")}});
    EXPECT_FALSE(UDS_boDoCheckMemory(0x44, 0x80000, 0x1F000, 4, sig.data()));
    EXPECT_TRUE(Has("UDS: CheckMem Failed - Addr:0x00080000 Result: 01"));
    EXPECT_FALSE(UDS_boDoCheckMemory(0x64, 0x80000, 0x1F000, 4, sig.data()));
    EXPECT_TRUE(Has("UDS: CheckMem Failed - Invalid MemorySize Length 0x06"));

    // The short form sends the caller's bytes unchanged after 31 01 02 02. The answer must still
    // be exactly five bytes with result 00.
    struct Case {
        const char* answer;
        bool ok;
        const char* line;
    } v200[] = {
        {"71 01 02 02 00", true, "[DBG1   ] [KSTRMF] UDS: CheckMem Okay"},
        {"71 01 02 02 02", false, "UDS: CheckMem Failed - Result: 02"},
        {"71 01 02 02 00 00", false, "UDS: CheckMem Failed to much Data in Answer"},
    };
    const Bytes data = H("01 02 03 04 05");
    for (const auto& c : v200) {
        tr.ExpectPhy(H("31 01 02 02 01 02 03 04 05"), {{H(c.answer)}});
        EXPECT_EQ(UDS_boDoCheckMemory_v200(5, data.data()), c.ok) << c.line;
        EXPECT_TRUE(Has(c.line)) << c.line;
    }
}

TEST_F(UdsTest, CheckMemorySignatureMustFitTheRequest) {
    // 4096 - 4 header bytes: alfid 0x44 takes 9 bytes and the length 2, leaving 4081.
    Bytes sig(4082, 0x5A);
    EXPECT_FALSE(UDS_boDoCheckMemory(0x44, 0, 0, static_cast<uint16_t>(sig.size()), sig.data()));
    EXPECT_TRUE(Has("UDS: CheckMem Failed - Routine Data of 4093 Bytes exceeds the buffer of 4096 Bytes"));
    // The short form adds only the four header bytes, so 4093 + 4 = 4097 is also over the buffer.
    // Neither call sends anything.
    EXPECT_FALSE(UDS_boDoCheckMemory_v200(4093, sig.data()));
    EXPECT_TRUE(tr.sent.empty());
    // 4081 bytes fill the buffer exactly: 4 + 9 + 2 + 4081 = 4096. The length field is 0x0FF1 =
    // 4081.
    sig.resize(4081);
    Bytes req = H("31 01 02 02 44 00 00 00 00 00 00 00 00 0F F1");
    req.insert(req.end(), sig.begin(), sig.end());
    tr.ExpectPhy(req, {{H("71 01 02 02 00")}});
    EXPECT_TRUE(UDS_boDoCheckMemory(0x44, 0, 0, static_cast<uint16_t>(sig.size()), sig.data()));
}

// After the start request, the routine's results are polled with 31 03. An answer of 01 with 0x32
// is logged as pending at 50 percent and polled again. The next status byte ends the loop with
// success. The recorded sleeps are 1000 and then 1.
TEST_F(UdsTest, UpdateExecutionPollsUntilDone) {
    tr.ExpectPhy(H("31 01 C0 10 00 01 FF"), {{H("71 01 C0 10")}});
    tr.ExpectPhy(H("31 03 C0 10"), {{H("71 03 C0 10 01 32")}});
    tr.ExpectPhy(H("31 03 C0 10"), {{H("71 03 C0 10 24")}});
    EXPECT_TRUE(UDS_boDoUpdateExecution(0x00, 0x01, 0xFF));
    EXPECT_EQ(Count("UDS: Update Result is pending (50 percent)"), 1);
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{1000, 1}));

    // The failure cases are: an unknown status 02 while polling, a start answer with an extra
    // byte, a negative answer to the start, and no answer to a poll.
    struct Case {
        std::vector<Exchange> script;
        const char* line;
    } bad[] = {
        {{{IF_SOCKET_PHY, H("31 01 C0 10 00 01 FF"), {{H("71 01 C0 10")}}},
          {IF_SOCKET_PHY, H("31 03 C0 10"), {{H("71 03 C0 10 02 00")}}}},
         "UDS: Unknown Status 0x02"},
        {{{IF_SOCKET_PHY, H("31 01 C0 10 00 01 FF"), {{H("71 01 C0 10 00")}}}},
         "UDS: UpdateExec Failed to much Data in Answer"},
        {{{IF_SOCKET_PHY, H("31 01 C0 10 00 01 FF"), {{H("7F 31 22")}}}}, "UDS: UpdateExec Failed - No Answer"},
        {{{IF_SOCKET_PHY, H("31 01 C0 10 00 01 FF"), {{H("71 01 C0 10")}}},
          {IF_SOCKET_PHY, H("31 03 C0 10"), {}}},
         "UDS: SID 0x31 .. Can't get response"},
    };
    for (const auto& c : bad) {
        // Each case appends its own exchanges, because the number of requests differs from case to
        // case.
        for (const auto& ex : c.script) tr.script.push_back(ex);
        EXPECT_FALSE(UDS_boDoUpdateExecution(0x00, 0x01, 0xFF)) << c.line;
        EXPECT_TRUE(Has(c.line)) << c.line;
    }
}

// Preconditions pass only on the bare echo 71 01 02 03. Two trailing bytes make the call fail, and
// the log counts them.
TEST_F(UdsTest, ProgrammingChecks) {
    tr.ExpectPhy(H("31 01 02 03"), {{H("71 01 02 03")}});
    EXPECT_TRUE(UDS_boDoCheckProgrammingPreConditions());
    EXPECT_TRUE(Has("[INF    ] [KSTRMF] UDS: Check Programming Preconditions OK"));
    tr.ExpectPhy(H("31 01 02 03"), {{H("71 01 02 03 05 06")}});
    EXPECT_FALSE(UDS_boDoCheckProgrammingPreConditions());
    EXPECT_TRUE(Has("UDS: Preconditions not fullfilled Count:2 Data:05"));

    // For dependencies, result 00 passes and 01 fails. A missing result byte also fails, with no
    // line checked. A negative answer is logged by its name.
    struct Case {
        const char* answer;
        bool ok;
        const char* line;
    } deps[] = {
        {"71 01 FF 01 00", true, "[INF    ] [KSTRMF] UDS: Check Programming Dependencies OK"},
        {"71 01 FF 01 01", false, "[ERR    ] [KSTRMF] UDS:  Check Programming Dependencies failed 01"},
        {"71 01 FF 01", false, nullptr},
        {"7F 31 22", false, "\"conditionsNotCorrect\""},
    };
    for (const auto& c : deps) {
        tr.ExpectPhy(H("31 01 FF 01"), {{H(c.answer)}});
        EXPECT_EQ(UDS_boDoCheckProgrammingDependencies(), c.ok) << c.answer;
        if (c.line) {
            EXPECT_TRUE(Has(c.line)) << c.line;
        }
    }
}

namespace {
// g_connectChecks counts the hook calls. From the g_connectAfter-th call on, the hook reports the
// cluster as connected.
int g_connectChecks = 0;
int g_connectAfter = 0;
bool ConnectedAfterSomeChecks() { return ++g_connectChecks >= g_connectAfter; }
}  // namespace

// Each attempt sends tester present 3E 00 and sleeps 1000. connectLoops caps the attempts at 3
// when set to 3, and 0 keeps trying until the 4th answer. With -1, the loop is skipped and no
// request is sent. A positive answer stops the loop early.
TEST_F(UdsTest, WaitForEcuOnCan) {
    struct Case {
        int32_t loop;
        int answerAt;  // attempt answered positively (0: never)
        int attempts;
    } cases[] = {{3, 0, 3}, {3, 2, 2}, {0, 4, 4}, {-1, 0, 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(Init([&c](UDS_tstSettings& s) { s.connectLoops = c.loop; s.p2ClientMs = 15; }));
        Sleeps().clear();
        for (int i = 1; i <= c.attempts; ++i) {
            // An empty answer means the ECU stays silent on that attempt.
            tr.ExpectPhy(H("3E 00"), {{i == c.answerAt ? H("7E 00") : Bytes()}});
        }
        UDS_vWaitUntilECUConnected();
        EXPECT_EQ(Count("[INF    ] [KSTRMF] FLASH: Waiting for ECU"), c.attempts) << c.loop;
        EXPECT_EQ(Sleeps(), std::vector<uint32_t>(c.attempts, 1000)) << c.loop;
        EXPECT_EQ(Has("UDS: Skip connection loop..."), c.attempts == 0);
    }
}

// Over Ethernet, the hook is polled instead of sending messages. Loop 3 stops after three checks
// that never connect. Loop 5 stops at the 2nd check, and loop 0 keeps going until the 6th. Loop -1
// skips the wait. Each check is paired with one sleep.
TEST_F(UdsTest, WaitForEcuOnDoip) {
    struct Case {
        int32_t loop;
        int connectedAt;
        int checks;
    } cases[] = {{3, 100, 3}, {5, 2, 2}, {0, 6, 6}, {-1, 1, 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(Init([&c](UDS_tstSettings& s) { s.ethernet = true; s.connectLoops = c.loop; }));
        UDS__vSetClusterConnectedHookForTest(ConnectedAfterSomeChecks);
        // The counters are reset per case, because the hook keeps them across calls.
        g_connectChecks = 0;
        g_connectAfter = c.connectedAt;
        Sleeps().clear();
        UDS_vWaitUntilECUConnected();
        EXPECT_EQ(g_connectChecks, c.checks) << c.loop;
        EXPECT_EQ(Sleeps().size(), static_cast<size_t>(c.checks));
        EXPECT_TRUE(Has("[INF    ] [KSTRMF] UDS: Waiting for ECU"));
        EXPECT_TRUE(Has("[INF    ] [KSTRMF] UDS: .. connected"));
        EXPECT_EQ(Has("UDS: Skip connection loop..."), c.checks == 0);
        EXPECT_TRUE(tr.sent.empty());
    }
}
