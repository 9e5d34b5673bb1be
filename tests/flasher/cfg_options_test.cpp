// Command-line configuration in process: defaults, every option's value, range and type
// checks, cross-checks, the parameter dump and the CAN FD option decoding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flasher/cfg.h"
#include "support/log_capture.h"
#include "support/log_lines.h"

using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;

namespace {

// Runs the real parser in process. It puts a program name in front as argv[0] and builds a
// null-terminated argv of mutable pointers into args, which stay alive for the call. It returns
// CFG_enInit's result: the tests expect 0 to go on and 2 on errors.
int parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrum_flasher");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return CFG_enInit(static_cast<int>(args.size()), argv.data(), "Kestrum Flasher test banner");
}

// Parses with --logfile and returns the messages of the log lines (headers removed).
std::vector<std::string> parseAndDump(std::vector<std::string> args, int expectedResult) {
    // Each call writes to a fresh file in its own temporary directory, so no earlier dump leaks
    // into the result.
    TempDir dir;
    const std::string log = dir.file("cfg.log");
    args.push_back("--logfile");
    args.push_back(log);
    EXPECT_EQ(parse(args), expectedResult);
    LOG_SetFilename("");  // writes and closes the file
    std::vector<std::string> msgs;
    for (const auto& line : splitLines(readFile(log))) {
        // The dump is written at debug level 1 under the program's tag even without -v. Each line
        // must carry that header before logMessage strips it.
        EXPECT_NE(line.find(": [DBG1   ] [KSTRMF] "), std::string::npos) << line;
        msgs.push_back(testsupport::logMessage(line));
    }
    return msgs;
}

// The flag options in definition order. A dump lists each of them as Flag:false even when it is
// absent, while value options show up only when given.
const std::vector<std::string> kFlagNames{
    "can_dynamic_flow_control", "use_eth",           "disable_partial_flash",    "disable_prog_pre_cond",
    "disable_prog_date_serial", "force_update",      "disable_comm_ctrl",        "disable_extended_session",
    "disable_final_swcheck",    "read_idents",
};

class CfgTest : public ::testing::Test {
protected:
    // Closes any log file the test opened, so the next test does not write into it.
    void TearDown() override { LOG_SetFilename(""); }
};

}  // namespace

// Each getter's value after a parse with no arguments.
TEST_F(CfgTest, DefaultsWithoutArguments) {
    ASSERT_EQ(parse({}), 0);
    EXPECT_STREQ(CFG_pcGetCanChannel(), "canfd0");
    EXPECT_FALSE(CFG_boUseCanFD());
    EXPECT_EQ(CFG_u64GetECURespId(), 0x77Eu);
    EXPECT_EQ(CFG_u64GetTesterPhyReqId(), 0x714u);
    EXPECT_EQ(CFG_u64GetTesterFuncReqId(), 0x700u);
    EXPECT_EQ(CFG_i32GetTxSTMinUSec(), -1);
    EXPECT_EQ(CFG_u8GetCanPaddingByte(), 0xAA);
    EXPECT_FALSE(CFG_boUseDynamicFlowControl());
    EXPECT_EQ(CFG_i32GetTesterPresentCycleTimeMSec(), 2000);
    EXPECT_TRUE(CFG_boTesterPresentEnabled());
    EXPECT_STREQ(CFG_pcGetTesterSerialNumber(), "000000");
    EXPECT_EQ(CFG_i32GetConnectLoopValue(), -1);
    const std::string ip = CFG_pcGetTargetIP();
    // The default target is checked only by its prefix, fd or fc, which covers the IPv6
    // unique-local range.
    EXPECT_TRUE(ip.rfind("fd", 0) == 0 || ip.rfind("fc", 0) == 0) << "unique-local IPv6: " << ip;
    EXPECT_EQ(CFG_u16GetTargetPort(), 13400);
    EXPECT_STREQ(CFG_pcGetSourceIP(), "");
    EXPECT_EQ(CFG_u32GetRoutingActivationRetryDelay(), 500u);
    EXPECT_EQ(CFG_u8GetDoIPVersion(), 2);
    EXPECT_EQ(CFG_u16GetDoIPSrcAddress(), 0x0E80);
    EXPECT_EQ(CFG_u16GetDoIPPhyTgtAddress(), 0x1014);
    EXPECT_EQ(CFG_u16GetDoIPFuncTgtAddress(), 0xE400);
    EXPECT_EQ(CFG_strGetOdxFilename(), "");
    EXPECT_EQ(CFG_strGetSigFilename(), "");
    EXPECT_EQ(CFG_strGetTestOdxFilename(), "");
    EXPECT_EQ(CFG_strGetDatflashPath(), "/Orvanware/ECUs/Schalttafeleinsatz/datflash");
    EXPECT_EQ(CFG_i32GetSecurityAccessDelay(), 0);
    EXPECT_EQ(CFG_iGetECUResetMode(), 1);
    EXPECT_FALSE(CFG_boIsUseEthRequest());
    EXPECT_FALSE(CFG_boOnlyReadIdents());
    EXPECT_FALSE(CFG_boComCtrlDisabled());
    EXPECT_FALSE(CFG_boExtendedSessionDisabled());
    EXPECT_FALSE(CFG_boDisableFinalSWCheck());
    EXPECT_EQ(CFG_LogFilename(), "");
    EXPECT_EQ(CFG_iGetDebugLevel(), 0);
    EXPECT_FALSE(CFG_boPartialFlashDisabled());
    EXPECT_FALSE(CFG_boForceUpdate());
    EXPECT_FALSE(CFG_boDisableCheckPrgPreCond());
    EXPECT_FALSE(CFG_boDisableWritePrgDateAndTestSerial());
    EXPECT_STREQ(CFG_pcGetConnectHook(), "");
    EXPECT_STREQ(CFG_pcGetDisconnectHook(), "");
    EXPECT_EQ(CFG_i32CompletionTimeSec(), 1800);
    EXPECT_EQ(CFG_iP3ClientMs(), -1);
    EXPECT_EQ(CFG_iP2ClientMs(), -1);
    EXPECT_EQ(CFG_iP2ExtClientMs(), -1);
}

// Each case is parsed on its own, so every other option stays at its default, and check reads the
// getter that option feeds. Notable cases: 0 and -1 for the tester-present cycle both switch
// tester present off, 010 is read as octal 8, -v flags add up whether joined or separate, and
// name=value works like two arguments.
TEST_F(CfgTest, EveryOptionReachesItsGetter) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool()> check;
    };
    const Case cases[] = {
        {{"--tester_serial_number", "AB12cd"}, [] { return std::string(CFG_pcGetTesterSerialNumber()) == "AB12cd"; }},
        {{"--connect_loop", "0"}, [] { return CFG_i32GetConnectLoopValue() == 0; }},
        {{"--connect_loop", "1000"}, [] { return CFG_i32GetConnectLoopValue() == 1000; }},
        {{"--connect_loop", "-1"}, [] { return CFG_i32GetConnectLoopValue() == -1; }},
        {{"--can_channel", "can0"}, [] { return std::string(CFG_pcGetCanChannel()) == "can0"; }},
        {{"--use_canfd", "72:64:1"}, [] { return CFG_boUseCanFD(); }},
        {{"--ecu_resp_id", "0x18DAF110"}, [] { return CFG_u64GetECURespId() == 0x18DAF110u; }},
        {{"--ecu_resp_id", "0x1FFFFFFF"}, [] { return CFG_u64GetECURespId() == 0x1FFFFFFFu; }},
        {{"--tester_phy_req_id", "0x18DA10F1"}, [] { return CFG_u64GetTesterPhyReqId() == 0x18DA10F1u; }},
        {{"--tester_func_req_id", "2015"}, [] { return CFG_u64GetTesterFuncReqId() == 2015u; }},
        {{"--can_padding_byte", "0x55"}, [] { return CFG_u8GetCanPaddingByte() == 0x55; }},
        {{"--can_padding_byte", "255"}, [] { return CFG_u8GetCanPaddingByte() == 255; }},
        {{"--can_dynamic_flow_control"}, [] { return CFG_boUseDynamicFlowControl(); }},
        {{"--tester_present_cycletime_msec", "0"},
         [] { return CFG_i32GetTesterPresentCycleTimeMSec() == 0 && !CFG_boTesterPresentEnabled(); }},
        {{"--seperation_time_usec", "300"}, [] { return CFG_i32GetTxSTMinUSec() == 300; }},
        {{"--completion_time_sec", "60"}, [] { return CFG_i32CompletionTimeSec() == 60; }},
        // -1 has a meaning of its own: tester present off, no wait for pending answers, the
        // client's own P2.
        {{"--tester_present_cycletime_msec", "-1"}, [] { return !CFG_boTesterPresentEnabled(); }},
        {{"--completion_time_sec", "-1"}, [] { return CFG_i32CompletionTimeSec() == -1; }},
        {{"--p2_server", "-1"}, [] { return CFG_iP2ClientMs() == -1; }},
        {{"--p2_server", "65535"}, [] { return CFG_iP2ClientMs() == 65535; }},
        {{"--p3_client", "010"}, [] { return CFG_iP3ClientMs() == 8; }},  // leading zero: octal
        {{"--p2_server", "50"}, [] { return CFG_iP2ClientMs() == 50; }},
        {{"--p2_ext_server", "5000"}, [] { return CFG_iP2ExtClientMs() == 5000; }},
        {{"--use_eth"}, [] { return CFG_boIsUseEthRequest(); }},
        {{"--target_ip", "192.0.2.7"}, [] { return std::string(CFG_pcGetTargetIP()) == "192.0.2.7"; }},
        {{"--target_port", "65535"}, [] { return CFG_u16GetTargetPort() == 65535; }},
        {{"--source_ip", "::1"}, [] { return std::string(CFG_pcGetSourceIP()) == "::1"; }},
        {{"--routing_activation_retry_delay", "100"}, [] { return CFG_u32GetRoutingActivationRetryDelay() == 100u; }},
        {{"--doip_version", "3"}, [] { return CFG_u8GetDoIPVersion() == 3; }},
        {{"--source_address", "0x0E81"}, [] { return CFG_u16GetDoIPSrcAddress() == 0x0E81; }},
        {{"--phy_target_address", "0x4010"}, [] { return CFG_u16GetDoIPPhyTgtAddress() == 0x4010; }},
        {{"--func_target_address", "0xE401"}, [] { return CFG_u16GetDoIPFuncTgtAddress() == 0xE401; }},
        {{"--odx_file", "a.odx"}, [] { return CFG_strGetOdxFilename() == "a.odx"; }},
        {{"--sig_file", "s.sig"}, [] { return CFG_strGetSigFilename() == "s.sig"; }},
        {{"--datflash_path", "/tmp/df"}, [] { return CFG_strGetDatflashPath() == "/tmp/df"; }},
        {{"--disable_partial_flash"}, [] { return CFG_boPartialFlashDisabled(); }},
        {{"--disable_prog_pre_cond"}, [] { return CFG_boDisableCheckPrgPreCond(); }},
        {{"--disable_prog_date_serial"}, [] { return CFG_boDisableWritePrgDateAndTestSerial(); }},
        {{"--force_update"}, [] { return CFG_boForceUpdate(); }},
        {{"--security_access_delay_msec", "250"}, [] { return CFG_i32GetSecurityAccessDelay() == 250; }},
        {{"--ECU_reset_mode", "0"}, [] { return CFG_iGetECUResetMode() == 0; }},
        {{"--ECU_reset_mode", "4"}, [] { return CFG_iGetECUResetMode() == 4; }},
        {{"--disable_comm_ctrl"}, [] { return CFG_boComCtrlDisabled(); }},
        {{"--disable_extended_session"}, [] { return CFG_boExtendedSessionDisabled(); }},
        {{"--disable_final_swcheck"}, [] { return CFG_boDisableFinalSWCheck(); }},
        {{"--connect_hook", "/bin/true"}, [] { return std::string(CFG_pcGetConnectHook()) == "/bin/true"; }},
        {{"--disconnect_hook", "/bin/false x"}, [] { return std::string(CFG_pcGetDisconnectHook()) == "/bin/false x"; }},
        {{"--read_idents"}, [] { return CFG_boOnlyReadIdents(); }},
        {{"--test_odx_file", "t.odx"}, [] { return CFG_strGetTestOdxFilename() == "t.odx"; }},
        {{"-v"}, [] { return CFG_iGetDebugLevel() == 1; }},
        {{"-vv"}, [] { return CFG_iGetDebugLevel() == 2; }},
        {{"-vvv"}, [] { return CFG_iGetDebugLevel() == 3; }},
        {{"-v", "-v", "-v"}, [] { return CFG_iGetDebugLevel() == 3; }},
        {{"-vv", "-v"}, [] { return CFG_iGetDebugLevel() == 3; }},
        {{"--can_channel=vcan1"}, [] { return std::string(CFG_pcGetCanChannel()) == "vcan1"; }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // joined names the failing case in the failure message.
        EXPECT_EQ(parse(c.args), 0) << joined;
        EXPECT_TRUE(c.check()) << joined;
    }
}

TEST_F(CfgTest, LogfileOptionNamesTheLog) {
    TempDir dir;
    ASSERT_EQ(parse({"--logfile", dir.file("x.log")}), 0);
    EXPECT_EQ(CFG_LogFilename(), dir.file("x.log"));
}

// Options from one parse must not carry into the next: after a parse with four non-default
// options, an empty parse brings each one back to its default.
TEST_F(CfgTest, DefaultsDoNotDependOnAnEarlierParse) {
    ASSERT_EQ(parse({"--can_channel", "can7", "--use_eth", "-vv", "--ECU_reset_mode", "3"}), 0);
    ASSERT_EQ(parse({}), 0);
    EXPECT_STREQ(CFG_pcGetCanChannel(), "canfd0");
    EXPECT_FALSE(CFG_boIsUseEthRequest());
    EXPECT_EQ(CFG_iGetDebugLevel(), 0);
    EXPECT_EQ(CFG_iGetECUResetMode(), 1);
}

// Result 2 covers each kind of bad input. That includes values outside the type's range (256 for
// one byte, 65536 for 16 bits, 4294967296 = 2^32 for the completion time) and values below the
// special -1. It also includes text or trailing junk in numbers, negative or space-led ids, a
// value given to a flag, an unknown option, a missing value and a stray positional argument.
TEST_F(CfgTest, ParseErrorsGiveResult2) {
    const std::vector<std::vector<std::string>> cases = {
        {"--ECU_reset_mode", "5"},
        {"--ECU_reset_mode", "-1"},
        {"--connect_loop", "1001"},
        {"--connect_loop", "-2"},
        {"--can_padding_byte", "256"},
        {"--can_padding_byte", "0x100"},
        {"--doip_version", "256"},
        {"--target_port", "65536"},
        {"--source_address", "0x10000"},
        {"--completion_time_sec", "4294967296"},
        {"--completion_time_sec", "-2"},
        {"--tester_present_cycletime_msec", "-5"},
        {"--tester_present_cycletime_msec", "-2"},
        {"--p2_server", "65536"},
        {"--p2_server", "-2"},
        {"--p3_client", "ten"},
        {"--ecu_resp_id", "0x1FFFFFFFZ"},
        {"--ecu_resp_id", "-1"},
        {"--tester_phy_req_id", " -0x714"},
        {"--routing_activation_retry_delay", "-1"},
        {"--read_idents=false"},
        {"--force_update=0"},
        {"--no_such_option"},
        {"--can_channel"},
        {"surplus"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(parse(args), 2) << joined;
    }
}

// Exactly six characters are needed, and any character is accepted, spaces and punctuation
// included; the empty string fails too.
TEST_F(CfgTest, TesterSerialNumberMustHaveSixCharacters) {
    struct Case {
        const char* serial;
        int result;
    };
    const Case cases[] = {{"12345", 2}, {"1234567", 2}, {"", 2}, {"123456", 0}, {"abcDEF", 0}, {"a b-c.", 0}};
    for (const auto& c : cases) EXPECT_EQ(parse({"--tester_serial_number", c.serial}), c.result) << c.serial;
}

// The limit of three applies to the total count: -vv given twice makes four and fails just like
// -vvvv.
TEST_F(CfgTest, MoreThanThreeVerbosityFlagsAreRejected) {
    EXPECT_EQ(parse({"-vvvv"}), 2);
    EXPECT_EQ(parse({"-vv", "-vv"}), 2);
    EXPECT_EQ(parse({"-v", "-v", "-v", "-v"}), 2);
}

// With no options, the dump is the header followed by each flag at false. Its last line is the
// logfile option, and the test expects that path to start with a slash.
TEST_F(CfgTest, DumpWithoutArgumentsListsOnlyTheFlags) {
    std::vector<std::string> expected{"Parameters:"};
    // --logfile itself is given, so it is dumped in its place (the last option).
    for (const auto& f : kFlagNames) expected.push_back("  Param:" + f + " Flag:false");
    const std::vector<std::string> msgs = parseAndDump({}, 0);
    // There is one line more than expected: the logfile line, checked on its own because its path
    // differs on each run.
    ASSERT_EQ(msgs.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.end() - 1), expected);
    EXPECT_EQ(msgs.back().rfind("  Param:logfile Val:/", 0), 0u) << msgs.back();
}

// Lines follow definition order, not command-line order: read_idents comes last though it is given
// first. An option given twice shows its count (ValCnt:2, FlagCnt:2) instead of a value, -vv adds
// no line, and the name=value form is dumped like any other value.
TEST_F(CfgTest, DumpLinesInDefinitionOrder) {
    const std::vector<std::string> msgs = parseAndDump(
        {"--read_idents", "--can_channel", "can0", "--use_eth", "--use_eth", "--connect_loop", "5", "--connect_loop",
         "7", "--ecu_resp_id", "0x18DAF110", "-vv", "--tester_serial_number", "ABCDEF", "--ECU_reset_mode=0"},
        0);
    const std::vector<std::string> expected{
        "Parameters:",
        "  Param:tester_serial_number Val:ABCDEF",
        "  Param:connect_loop ValCnt:2",
        "  Param:can_channel Val:can0",
        "  Param:ecu_resp_id Val:0x18DAF110",
        "  Param:can_dynamic_flow_control Flag:false",
        "  Param:use_eth FlagCnt:2",
        "  Param:disable_partial_flash Flag:false",
        "  Param:disable_prog_pre_cond Flag:false",
        "  Param:disable_prog_date_serial Flag:false",
        "  Param:force_update Flag:false",
        "  Param:ECU_reset_mode Val:0",
        "  Param:disable_comm_ctrl Flag:false",
        "  Param:disable_extended_session Flag:false",
        "  Param:disable_final_swcheck Flag:false",
        "  Param:read_idents Flag:true",
    };
    ASSERT_EQ(msgs.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.end() - 1), expected);
    EXPECT_EQ(CFG_i32GetConnectLoopValue(), 7) << "the last value wins";
}

// The serial cross-check fails after the dump is written, so the result is 2 and the first two
// lines are the header and the rejected serial.
TEST_F(CfgTest, DumpIsWrittenEvenWhenACrossCheckFails) {
    const std::vector<std::string> msgs = parseAndDump({"--tester_serial_number", "12345"}, 2);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "Parameters:");
    EXPECT_EQ(msgs[1], "  Param:tester_serial_number Val:12345");
}

// The full line is 25 characters of prefix plus the 300-character hook, 325 in all. It is cut to
// its first 199, which keeps 174 of the h characters.
TEST_F(CfgTest, LongDumpLineIsCutAt199Characters) {
    const std::string hook(300, 'h');
    const std::vector<std::string> msgs = parseAndDump({"--connect_hook", hook}, 0);
    const std::string full = "  Param:connect_hook Val:" + hook;
    bool found = false;
    for (const auto& m : msgs) {
        if (m.rfind("  Param:connect_hook", 0) == 0) {
            EXPECT_EQ(m, full.substr(0, 199));
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// The capture starts after the parse, so it sees only what the getter logs. The first call decodes
// mtu:tx_dl:tx_flags and logs the values once. The second call returns the same record and logs
// nothing more.
TEST_F(CfgTest, CanFdOptionsDecodeOnFirstUse) {
    ASSERT_EQ(parse({"--use_canfd", "72:64:1"}), 0);
    LogCapture capture;
    const CFG_tstCanFdOpts* o = CFG_pstGetCanFDOpts();
    EXPECT_EQ(o->mtu, 72);
    EXPECT_EQ(o->tx_dl, 64);
    EXPECT_EQ(o->tx_flags, 1);
    EXPECT_EQ(CFG_pstGetCanFDOpts(), o);
    EXPECT_EQ(testsupport::logMessages(capture.text()), std::vector<std::string>{"CFG: mtu: 72, tx_dl: 64, flags: 1"});
}

// With only the mtu given, that field is kept and the other two stay 0. Each call logs the
// failure, so two calls give two messages.
TEST_F(CfgTest, UndecodableCanFdOptionsAreReportedOnEveryUse) {
    ASSERT_EQ(parse({"--use_canfd", "72"}), 0);
    LogCapture capture;
    const CFG_tstCanFdOpts* o = CFG_pstGetCanFDOpts();
    EXPECT_EQ(o->mtu, 72);
    EXPECT_EQ(o->tx_dl, 0);
    EXPECT_EQ(o->tx_flags, 0);
    CFG_pstGetCanFDOpts();
    EXPECT_EQ(testsupport::logMessages(capture.text()), (std::vector<std::string>{"CFG: Unable to decode canfd options!",
                                                          "CFG: Unable to decode canfd options!"}));
}

// Without --use_canfd the record is all zero and the getter logs nothing.
TEST_F(CfgTest, WithoutCanFdTheRecordStaysZero) {
    ASSERT_EQ(parse({}), 0);
    LogCapture capture;
    const CFG_tstCanFdOpts* o = CFG_pstGetCanFDOpts();
    EXPECT_EQ(o->mtu, 0);
    EXPECT_EQ(o->tx_dl, 0);
    EXPECT_EQ(o->tx_flags, 0);
    EXPECT_TRUE(testsupport::logMessages(capture.text()).empty());
}
