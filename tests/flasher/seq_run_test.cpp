// Whole flash runs (FLASH_boInit, FLASH_iMain, FLASH_vDeinit) against the scripted ECU, one
// scenario per row. Module state is process-wide, so every scenario runs in a child process:
// this test program started again with the scenario's index in its environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "doip/wire/data2hex.h"
#include "events/event_bus.h"
#include "flasher/flash.h"
#include "flasher/flash_seq.h"
#include "flasher/status_events.h"
#include "seq_fake_ecu.h"
#include "seq_package.h"
#include "seq_support.h"
#include "sim/inprocess.h"
#include "sim/pkggen/pkggen.h"
#include "uds/uds.h"
#include "uds/uds_internal.h"

// The parent hands the whole environment of this process on to the child, plus the scenario index
// and directory.
extern char** environ;

using namespace seqtest;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The version texts are joined without separators, so each four-character version takes four bytes
// of the value.
Bytes blockVersions(const std::vector<std::string>& v) {
    Bytes out;
    for (const auto& s : v) out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Ten-byte records with the same nine leading bytes; the last byte is the block's state, which the
// runs log as State:00 for a valid block and State:01 as Invalid.
Bytes fingerprints(const std::vector<uint8_t>& states) {
    Bytes out;
    for (uint8_t st : states) {
        const Bytes one{0x24, 0x01, 0x15, 'O', 'L', 'D', '0', '0', '1', st};
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// ECU before programming: software 0210, two blocks 0001 valid, development key, consistent;
// after a reset that follows a download: software 0220, both blocks 0002.
void standardEcu(FakeEcu& ecu) {
    // These answers seed every scripted run; rows then change single entries in their setup.
    ecu.dids = {{0xF187, text("5G0920861A ")},
                {0xF189, text("0210")},
                {0xF191, text("5G0920861")},
                {0xF1A3, text("H03")},
                {0xF1D5, {0x00, 0x00, 0x01, 0x23, 0x45, 0x20}},
                {0xF1DF, {0x40}},
                {0xF1AB, blockVersions({"0001", "0001"})},
                {0xF15B, fingerprints({0, 0})}};
    // These replace the answers once the ECU has been reset, which is how the checks after
    // programming see the new software; a row that erases an entry leaves the answer from before
    // the reset.
    ecu.afterReset = {{0xF189, text("0220")}, {0xF1AB, blockVersions({"0002", "0002"})}, {0xF1DF, {0x40}}};
}

// The name the run finds for the standard spare part number and version 0220; a file for another
// number is not found.
constexpr const char* kFile = "FL_5G0920861A_0220.odx-f";

struct Setup {
    std::string root;
    // A reference to the static FakeEcu of the child, so changes made by a row's setup reach the
    // ECU the transport answers from.
    FakeEcu& ecu;
    // Rows that set useSim run against the simulated ECU (in-process front-end) with a
    // package from the sample package generator instead of the scripted ECU.
    bool useSim = false;
    // Used only when useSim is set; rows tune its blocks, versions, key type and faults.
    ecusim::EcuConfig sim;
};

// A sample package in the datflash root, for the simulated ECU; its blocks are written to
// package.txt as "ADDRESS SHA256" for the checks of the parent.
void samplePackage(Setup& s, void (*tweak)(ecusim::pkggen::PackageOptions&) = nullptr) {
    ecusim::pkggen::PackageOptions o;
    o.outDir = s.root;
    if (tweak) tweak(o);
    // The generator writes the package into outDir, which is the datflash root the run searches.
    const auto pkg = ecusim::pkggen::generate(o);
    std::string lines;
    for (const auto& b : pkg.blocks) {
        char addr[16];
        // Eight upper-case hex digits, the same form runChild uses for the simulated downloads, so
        // the parent can compare plain strings.
        std::snprintf(addr, sizeof addr, "%08X", b.address);
        lines += std::string(addr) + " " + b.sha256 + "\n";
    }
    // One level above the root is the scenario's temporary folder, where the parent reads
    // package.txt back.
    writeText(s.root + "/../package.txt", lines);
    s.useSim = true;
    // A fixed seed keeps the simulated runs repeatable.
    s.sim.seedForTests = 0x12345678;
}

// Filled by the parent from the files the child leaves; exitCode stays -1 when the child could not
// be spawned or did not end in time.
struct Outcome {
    int exitCode = -1;
    std::vector<std::string> log;       // messages
    std::vector<std::string> requests;  // "10 03", ...
    // Scripted runs give "ADDRESS HEX" of the data; simulated runs give "ADDRESS SHA256 CHECK",
    // with "ok" as the check of a verified block.
    std::vector<std::string> memory;    // "ADDRESS HEX"
    std::vector<std::string> violations;
    std::vector<std::string> package;  // simulated rows: "ADDRESS SHA256" per package block
    // Taken from the simulated ECU's report when it is used, otherwise from the scripted ECU.
    int resets = 0;
    int failedAt = -1;  // index in requests of the first refused (or unanswered) request
};

// How a run ends after the first refused or unanswered request, with what each ending
// prescribes: GoesOn the refusal is ignored and the run succeeds; Fatal (result 5) and
// NonFatalReset (6) restore communication and reset once; ResetFailed (7) restores and tries
// the reset a second time; NonFatal (8) restores without a reset. Checked only when set.
enum class Ending { Unchecked, GoesOn, Fatal, NonFatalReset, ResetFailed, NonFatal };

// Rows are aggregate-initialised by position in this field order; fields a row leaves out keep
// these defaults, so moving a field would shift every row.
struct Scenario {
    const char* name = "";
    std::vector<std::string> options = {};
    // Null means the standard scripted ECU and no package in the root.
    std::function<void(Setup&)> setup = nullptr;
    int exitCode = 0;
    std::vector<std::string> lines = {};   // appear in this order
    std::vector<std::string> absent = {};  // never appear
    std::vector<std::string> requestsInOrder = {};  // request prefixes, in this order
    std::vector<std::string> requestsAbsent = {};   // request prefixes never sent
    std::function<void(const Outcome&)> check = nullptr;
    Ending ending = Ending::Unchecked;
    bool restore = true;           // the ending sends communication control and DTC setting on
    bool exceptionEnding = false;  // the run ends by an exception: no ending, no time lines
    bool streamFails = false;      // the transport cannot start the stream
};

const std::string kOkBanner = "     ***   Programming Okay   ***";
const std::string kFatalBanner = "     ***     FATAL ERROR!   ***";
const std::string kErrorBanner = "     ***        ERROR!      ***";
const std::string kOdxBanner = "     ***     ODX FILE ERROR!   ***";
const std::string kCurrentBanner = "     ***   FINISHED: Software is Current!  ***";

// Counts requests starting with prefix; a prefix such as "11 0" matches any reset sub-function.
int countPrefix(const std::vector<std::string>& reqs, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(reqs.begin(), reqs.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
}

// The request prefixes of a full flash of the standard package, checked in order with gaps
// allowed: erase and download per block, then dependencies, reset and the reads and restore
// requests that follow.
std::vector<std::string> programmingOrder() {
    return {"10 03", "2E F1 99", "2E F1 98", "31 01 02 03", "85 82 FF FF FF", "28 81 01", "10 02", "27 11",
            "27 12", "2E F1 5A", "34 00 44 20 00 00 00", "31 01 02 02", "31 01 FF 00 44 00 A1 00 00",
            "34 00 44 00 A1 00 00", "31 01 02 02", "31 01 FF 00", "34 00 44 00 A2 00 00", "31 01 02 02",
            "31 01 C0 10", "31 03 C0 10", "31 01 FF 01", "11 01", "2E F1 99", "2E F1 98", "22 F1 89", "22 F1 DF",
            "22 F1 AB", "22 F1 5B", "28 80 01", "85 81 FF FF FF"};
}

void writeStandard(Setup& s) { writePackage(s.root, kFile, standardPackage()); }

// The engine's line for a negative answer, e.g. NRC(31, 72, "generalProgrammingFailure").
#define NRC(sid, nrc, text) "UDS: SID 0x" #sid " .. Negative Response 0x" #nrc " - \"" text "\""

// A row of the refusal matrix: the simulated ECU with the sample package, its refusal rules
// ("<hex prefix>:<nrc|none>[@n]") applied. The ending's banner is expected after `lines`.
Scenario refusalRow(const char* name, std::vector<std::string> rules, int exitCode, Ending ending,
                    std::vector<std::string> lines, std::vector<std::string> options = {},
                    std::function<void(Setup&)> more = nullptr) {
    // The ending's banner is always the last expected line, and restore follows from the options.
    Scenario sc;
    sc.name = name;
    sc.options = std::move(options);
    // rules and more are copied into the lambda, which runs later in the child, long after this
    // call returns.
    sc.setup = [rules, more](Setup& s) {
        samplePackage(s);
        for (const auto& text : rules) {
            ecusim::RefusalRule rule;
            // In the child an unparsable rule ends the process with 101, which shows in the parent
            // as a wrong exit code rather than a run.
            if (!ecusim::parseRefusalRule(text, rule)) _exit(101);
            s.sim.faults.refusals.push_back(rule);
        }
        if (more) more(s);
    };
    sc.exitCode = exitCode;
    sc.lines = std::move(lines);
    // GoesOn expects the success banner, Fatal and ResetFailed the fatal one, NonFatalReset and
    // NonFatal the plain error banner.
    sc.lines.push_back(ending == Ending::GoesOn ? kOkBanner
                       : ending == Ending::Fatal || ending == Ending::ResetFailed ? kFatalBanner
                                                                                   : kErrorBanner);
    sc.ending = ending;
    const auto& o = sc.options;
    // Restore requests are expected unless communication control is disabled or only
    // identifications are read; in those rows no request starting "28 " or "85 " may appear at
    // all.
    sc.restore = std::find(o.begin(), o.end(), "--disable_comm_ctrl") == o.end() &&
                 std::find(o.begin(), o.end(), "--read_idents") == o.end();
    if (!sc.restore) sc.requestsAbsent = {"28 ", "85 "};
    return sc;
}

// Built once per process; parent and child are the same program, so an index names the same row on
// both sides.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"full flash",
         {"--security_access_delay_msec", "20"},
         writeStandard,
         0,
         {"FLASH: Started sending Func Tester Presents", "FLASH: *** START ****************************************************",
          "TEST EVENT OpeningODXFile", "FLASH: Software Version is not Identical ECU:0210 ODX:0220",
          "FLASH: Flashing Block 00 ODX:0002 Clust:0001 State:00 - Version Mismatch", "TEST EVENT FlashingStarted",
          "FLASH: Extended Session", "FLASH: Check Programming Pre Conditions OK", "FLASH: Security Access",
          "FLASH: SecurityAccessDelay = 20 ms", "TEST SLEEP 20", "FLASH: 0xF15A : Write Fingerprint", "FLASH: Finished Programming Loop .. Ok",
          "FLASH: Check Programming Dependencies", "ECU Reset: 11 01 - require Response",
          "FLASH: Software Version is Identical ECU:0220 ODX:0220", "FLASH: ECU Software is Consistent",
          "FLASH: Block 01 ODX:0002 Clust:0002 State:00 - OK", "     ****************************", kOkBanner,
          "     ****************************", "TEST EVENT FlashingFinished",
          "FLASH: *** END (Result 0) ****************************************************"},
         {"TEST EVENT FlashingFailed"},
         programmingOrder(),
         {},
         [](const Outcome& o) {
             // Every byte of the package arrived at its address.
             const Package p = standardPackage();
             // Each block's address and data must appear as one line of the ECU's memory.
             for (const auto& b : p.blocks) {
                 char addr[16];
                 std::snprintf(addr, sizeof addr, "%08X", b.address);
                 EXPECT_NE(std::find(o.memory.begin(), o.memory.end(), std::string(addr) + " " + hex(b.data)),
                           o.memory.end())
                     << addr;
             }
             // Fingerprint: BCD date of the start and the tester serial number.
             time_t now = time(nullptr);
             struct tm t;
             localtime_r(&now, &t);
             char fp[64];
             // tm_year counts from 1900, so minus 100 is the year after 2000; printing the decimal
             // fields with %02d gives the same digits as the hex dump of their BCD bytes, e.g. day
             // 19 is the byte 0x19.
             std::snprintf(fp, sizeof fp, "2E F1 5A %02d %02d %02d 54 53 54 30 30 31", t.tm_year - 100, t.tm_mon + 1,
                           t.tm_mday);
             EXPECT_EQ(1, countPrefix(o.requests, fp)) << fp;
             char date[64];
             std::snprintf(date, sizeof date, "2E F1 99 %02d %02d %02d", t.tm_year - 100, t.tm_mon + 1, t.tm_mday);
             // Programming date and serial are each written twice, before programming and after
             // the reset, as programmingOrder shows.
             EXPECT_EQ(2, countPrefix(o.requests, date));
             EXPECT_EQ(2, countPrefix(o.requests, "2E F1 98 54 53 54 30 30 31"));
         }},
        {"software current: same version, consistent ECU, blocks not read",
         {},
         [](Setup& s) {
             writeStandard(s);
             // Same version as the file and a consistent ECU: the run ends with result 1 before
             // reading block versions or entering the programming session.
             s.ecu.dids[0xF189] = text("0220");
         },
         1,
         {"TEST EVENT OpeningODXFile", "FLASH: Software Version is Identical ECU:0220 ODX:0220",
          "FLASH: ECU Software is Consistent", "     *****************************************", kCurrentBanner,
          "     *****************************************", "TEST EVENT FlashingFinished",
          "FLASH: *** END (Result 1) ****************************************************"},
         {"TEST EVENT FlashingStarted", "TEST EVENT FlashingFailed", "TEST SLEEP 1000"},
         {"22 F1 87", "22 F1 89", "22 F1 DF", "28 80 01", "85 81 FF FF FF"},
         {"22 F1 AB", "10 02"}},
        {"same version, inconsistent ECU: partial decision programs the differing blocks",
         {},
         [](Setup& s) {
             writeStandard(s);
             s.ecu.dids[0xF189] = text("0220");
             // Only the programming-information byte differs from the standard 0x40, and the run
             // logs the ECU as inconsistent.
             s.ecu.dids[0xF1DF] = {0x44};
         },
         0,
         {"FLASH: Software Version is Identical ECU:0220 ODX:0220", "FLASH: ECU Software is Inconsistent",
          "FLASH: Partial Blocks to Programm:", kOkBanner},
         {},
         {"22 F1 DF", "22 F1 AB", "10 02"}},
        {"partial flash: one block current, one invalid, one mismatching",
         {},
         [](Setup& s) {
             // Blocks 0002 and 0005 plus a third block at 0x00A30000; against the ECU table the
             // first is current, the second invalid by state and the third a version mismatch.
             Package p = standardPackage("0002", "0005");
             p.blocks.push_back({"0009", 0x00A30000, {1, 2, 3, 4}});
             writePackage(s.root, kFile, p);
             s.ecu.dids[0xF1AB] = blockVersions({"0002", "0005", "0001"});
             s.ecu.dids[0xF15B] = fingerprints({0, 1, 0});
             // After the reset the third block reports 0009 and every state is 0, so the final
             // block check passes.
             s.ecu.afterReset[0xF1AB] = blockVersions({"0002", "0005", "0009"});
             s.ecu.afterReset[0xF15B] = fingerprints({0, 0, 0});
         },
         0,
         {"FLASH: Partial Blocks to Programm:", "FLASH: Skipping Block 00 ODX:0002 Clust:0002 State:00 - No Update",
          "FLASH: Flashing Block 01 ODX:0005 Clust:0005 State:01 - Invalid",
          "FLASH: Flashing Block 02 ODX:0009 Clust:0001 State:00 - Version Mismatch",
          "FLASH: Skipping Erase of Block 0", "FLASH: Skip Programming of Block 0", "FLASH: Skip Checking of Block 0",
          "FLASH: Erase Partition       StartAddr:   0x00A20000", "FLASH: Block 02 ODX:0009 Clust:0009 State:00 - OK",
          kOkBanner},
         {},
         {"34 00 44 20 00 00 00", "31 01 FF 00 44 00 A2 00 00", "34 00 44 00 A2", "31 01 FF 00 44 00 A3 00 00",
          "34 00 44 00 A3"},
         {"31 01 FF 00 44 00 A1", "34 00 44 00 A1"}},
        {"all blocks current, different software version, consistent ECU",
         {},
         [](Setup& s) {
             writeStandard(s);
             // Every block is already current although the software version differs, so nothing is
             // programmed and the result is 1.
             s.ecu.dids[0xF1AB] = blockVersions({"0002", "0002"});
         },
         1,
         {"FLASH: Software Version is not Identical ECU:0210 ODX:0220",
          "FLASH: Skipping Block 01 ODX:0002 Clust:0002 State:00 - No Update", "FLASH: ECU Software is Consistent",
          kCurrentBanner},
         {},
         {"22 F1 AB", "22 F1 DF"},
         {"10 02"}},
        {"all blocks current, inconsistent ECU: every block forced",
         {},
         [](Setup& s) {
             writeStandard(s);
             s.ecu.dids[0xF1AB] = blockVersions({"0002", "0002"});
             // An inconsistent ECU with all blocks current makes the run program every block
             // anyway.
             s.ecu.dids[0xF1DF] = {0x44};
         },
         0,
         {"FLASH: ECU Software is Inconsistent, forcing all blocks", "FLASH: Forced Blocks to Programm:",
          "FLASH: Flashing Block 00 ODX:0002 - Forced", "FLASH: Flashing Block 01 ODX:0002 - Forced", kOkBanner},
         {},
         {"34 00 44 00 A1", "34 00 44 00 A2"}},
        {"no file for the spare part number",
         {},
         [](Setup& s) { writePackage(s.root, "FL_5G0920999X_0220.odx-f", standardPackage()); },
         4,
         {"TEST EVENT OpeningODXFile", "FLASH: 0xF1D5 FDS Project Data: 0x00 ID:0x00012345 Hash-Len: 32, Key: Development ",
          "     *****************************", "     ***                       ***", kOdxBanner,
          "     ***                       ***", "     *****************************", "TEST EVENT FlashingFailed",
          "FLASH: *** END (Result 4) ****************************************************"},
         {"TEST EVENT FlashingStarted", "TEST SLEEP 1000"},
         {"22 F1 87", "22 F1 D5", "28 80 01", "85 81"},
         {"10 ", "11 "}},
        {"key variant _E chosen for a development key",
         {},
         [](Setup& s) {
             // Both key variants exist; the first byte of 0xF1D5 is 0x00 here, logged as a
             // development key, and the run picks the _E file.
             writePackage(s.root, "FL_5G0920861A_0220_E.odx-f", standardPackage());
             writePackage(s.root, "FL_5G0920861A_0220_S.odx-f", standardPackage());
         },
         0,
         {"ODX: Found \"" + std::string("{ROOT}") + "/FL_5G0920861A_0220_E.odx-f\"", kOkBanner}},
        {"key variant _S chosen for a series key",
         {},
         [](Setup& s) {
             writePackage(s.root, "FL_5G0920861A_0220_E.odx-f", standardPackage());
             writePackage(s.root, "FL_5G0920861A_0220_S.odx-f", standardPackage());
             // Only the first byte changes to 0x01, and the run picks the _S file.
             s.ecu.dids[0xF1D5] = {0x01, 0x00, 0x01, 0x23, 0x45, 0x20};
         },
         0,
         {"ODX: Found \"" + std::string("{ROOT}") + "/FL_5G0920861A_0220_S.odx-f\"", kOkBanner}},
        {"two matching variant files",
         {},
         [](Setup& s) {
             writePackage(s.root, "FL_5G0920861A_0220_E.odx-f", standardPackage());
             // Two versions of the _E variant match, so the search ends with more than one file
             // and result 4.
             writePackage(s.root, "FL_5G0920861A_0221_E.odx-f", standardPackage());
         },
         4,
         {"ODX: Did not find any files", "ODX: Found more than one file", kOdxBanner}},
        {"expected identification does not match",
         {},
         [](Setup& s) {
             Package p = standardPackage();
             // The spare part number matches, but the hardware number expected differs from the
             // ECU's 5G0920861, so the run stops with the ODX file error.
             p.expectedIdents = {{"EI_VWSparePartNumbe", {"5G0920861A "}}, {"EI_VWECUHardwNumbe", {"5G0920862"}}};
             writePackage(s.root, kFile, p);
         },
         4,
         {"ODX: Expected Ident: \"EI_VWSparePartNumbe\" Found \"5G0920861A \"",
          "FLASH: 0xF191 VW ECU Hardware Number: \"5G0920861\"",
          "ODX: Expected Ident: \"EI_VWECUHardwNumbe\" not found \"5G0920861\"", kOdxBanner}},
        {"unknown expected identification",
         {},
         [](Setup& s) {
             Package p = standardPackage();
             // An ident name the run does not know is itself an ODX file error.
             p.expectedIdents = {{"EI_Other", {"x"}}};
             writePackage(s.root, kFile, p);
         },
         4,
         {"FLASH: Unknown expect ident: EI_Other", kOdxBanner}},
        {"expected identifications that match",
         {},
         [](Setup& s) {
             Package p = standardPackage();
             // Each ident lists allowed values; the ECU's H03 and 0210 are among them.
             p.expectedIdents = {{"EI_VWECUHardwVersiNumbe", {"H02", "H03"}},
                                 {"EI_VWAppliSoftwVersiNumbe", {"0200", "0210"}}};
             writePackage(s.root, kFile, p);
         },
         0,
         {"FLASH: 0xF1A3 VW ECU Hardware Version Number: \"H03\"", kOkBanner}},
        {"--odx_file skips the expected identifications",
         {"--odx_file", "FL_Named_0220.odx-f"},
         [](Setup& s) {
             Package p = standardPackage();
             // An ident that would fail; with --odx_file the file is opened by name and its idents
             // are never looked for.
             p.expectedIdents = {{"EI_VWECUHardwNumbe", {"OTHER"}}};
             writePackage(s.root, "FL_Named_0220.odx-f", p);
         },
         0,
         {kOkBanner},
         {"Looking for Expected Idents"},
         {},
         {"22 F1 87", "22 F1 91"}},
        {"--force_update flashes identical software",
         {"--force_update"},
         [](Setup& s) {
             Package p = standardPackage();
             p.expectedIdents = {{"EI_VWECUHardwNumbe", {"OTHER"}}};
             writePackage(s.root, kFile, p);
             // The ECU already has the file's version and an ident that would fail; --force_update
             // skips both decisions and programs every block.
             s.ecu.dids[0xF189] = text("0220");
         },
         0,
         {"FLASH: Forced Blocks to Programm:", "FLASH: Flashing Block 01 ODX:0002 - Forced", kOkBanner},
         {"Looking for Expected Idents"},
         {"34 00 44 00 A1", "34 00 44 00 A2"},
         {},
         [](const Outcome& o) {
             // The software version is first read by the check after the reset.
             const auto reset = std::find(o.requests.begin(), o.requests.end(), "11 01");
             const auto version = std::find(o.requests.begin(), o.requests.end(), "22 F1 89");
             EXPECT_LT(reset, version);
         }},
        {"--disable_partial_flash: all blocks, block versions never read",
         {"--disable_partial_flash"},
         writeStandard,
         0,
         {"FLASH: Forced Blocks to Programm:", kOkBanner},
         {},
         {"34 00 44 00 A1", "34 00 44 00 A2", "22 F1 89"},
         {"22 F1 AB", "22 F1 5B"}},
        {"--disable_final_swcheck with reset mode 0",
         {"--disable_final_swcheck", "--ECU_reset_mode", "0"},
         writeStandard,
         0,
         {"ECU Reset: Not doing ECU reset.", "FLASH: Skip checking software versions after programming", kOkBanner},
         {"FLASH: Checking software versions after Programming..."},
         {"31 01 FF 01", "2E F1 99", "28 80 01"},
         {"11 "}},
        {"--disable_extended_session skips the extended session and the preconditions",
         {"--disable_extended_session", "--tester_present_cycletime_msec", "0"},
         [](Setup& s) {
             writeStandard(s);
             // With the extended session skipped, the scripted ECU must accept the programming
             // requests from the default session.
             s.ecu.allowProgrammingFromDefault = true;
         },
         0,
         {"FLASH: Sending of Tester Presents is disabled", "FLASH: Extended Session disabled",
          "FLASH: Programming Pre Conditions ignored", kOkBanner},
         {"FLASH: Extended Session", "FLASH: Started sending Func Tester Presents"},
         {"2E F1 99", "85 82", "28 81", "10 02"},
         {"10 03", "31 01 02 03"}},
        {"reset mode 3 ignores a refused reset",
         {"--ECU_reset_mode", "3", "--disable_final_swcheck"},
         [](Setup& s) {
             writeStandard(s);
             // A rule is a request prefix, the negative response code and whether the transport
             // throws instead of answering; here the reset is answered negatively.
             s.ecu.refusals.push_back({{0x11, 0x01}, 0x22, false});
         },
         0,
         {"ECU Reset: 11 01 - ignoring Response", kOkBanner},
         {},
         {},
         {},
         nullptr,
         Ending::GoesOn},
        {"reset refused in mode 1: second reset attempt, result 7",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The same refused reset under reset mode 1 leads to the second attempt and result 7.
             s.ecu.refusals.push_back({{0x11, 0x01}, 0x22, false});
         },
         7,
         {"ECU Reset after Programming failed", "ECU Reset: 11 01 - require Response", "TEST SLEEP 1000",
          "     **************************", kFatalBanner,
          "TEST EVENT FlashingFailed", "FLASH: *** END (Result 7) ****************************************************"},
         {},
         {"31 01 FF 01", "11 01", "28 80 01", "85 81", "11 01"},
         {},
         nullptr,
         Ending::ResetFailed},
        {"--read_idents: three identification reads, no communication control",
         {"--read_idents", "--datflash_path", "/nonexistent/datflash", "--ECU_reset_mode", "2"},
         nullptr,
         0,
         {"TEST EVENT FlashingStarted", "FLASH: Extended Session", "FLASH: Reading Identifications from Application Session",
          "FLASH: Change to Programming Session", "FLASH: Reading Identifications from Programming Session",
          "ECU Reset: 11 02 - require Response", "FLASH: Read Identifications after Reset", "     ****************************",
          "     ***   Read Idents Okay   ***", "TEST EVENT FlashingFinished"},
         {"TEST EVENT OpeningODXFile"},
         {"10 03", "22 F1 87", "10 02", "22 F1 87", "11 02", "22 F1 87"},
         {"28 ", "85 ", "2E ", "27 "},
         [](const Outcome& o) {
             // Identifications are read three times: in the application session, in the
             // programming session and after the reset; the project data is read once.
             EXPECT_EQ(3, countPrefix(o.requests, "22 F1 AB"));
             EXPECT_EQ(3, countPrefix(o.requests, "22 F1 89"));
             EXPECT_EQ(1, countPrefix(o.requests, "22 F1 D5"));
         }},
        {"security access refused",
         {"--security_access_delay_msec=-5"},
         [](Setup& s) {
             writeStandard(s);
             // A different key mask makes the ECU refuse the key the flasher computes; the
             // negative delay is logged as given.
             s.ecu.keyXor = 0x12345678;
         },
         5,
         {"FLASH: SecurityAccessDelay = -5 ms", "FLASH: ECU Security Access Failed", "TEST SLEEP 1000", kFatalBanner,
          "TEST EVENT FlashingFailed",
          "FLASH: *** END (Result 5) ****************************************************"},
         {},
         {"27 12", "28 80 01", "85 81", "11 01"},
         {"2E F1 5A", "34 "}},
        {"spare part number unreadable: fatal ending with reset",
         {},
         [](Setup& s) {
             writeStandard(s);
             // Without an answer for the spare part number the run cannot choose a file and ends
             // fatally before flashing starts.
             s.ecu.dids.erase(0xF187);
         },
         5,
         {"FLASH: Error Reading VW Spare Part Number", "ECU Reset: 11 01 - require Response", kFatalBanner},
         {"TEST EVENT FlashingStarted"},
         {"22 F1 87", "11 01"}},
        {"ECU with fewer blocks than the file",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The ECU reports one block against the file's two; this is caught before programming
             // and gives result 5.
             s.ecu.dids[0xF1AB] = blockVersions({"0001"});
             s.ecu.dids[0xF15B] = fingerprints({0});
         },
         5,
         {"FLASH: ECU has less SoftwareBlocks than the ODX File 1 2", kFatalBanner}},
        {"dependency check fails: reset and ERROR banner, result 6",
         {},
         [](Setup& s) {
             writeStandard(s);
             // A rule on the dependency-check routine; the run goes on to reset and ends with
             // result 6.
             s.ecu.refusals.push_back({{0x31, 0x01, 0xFF, 0x01}, 0, false});
         },
         6,
         {"FLASH: Check Programming Dependencies failed", "ECU Reset: 11 01 - require Response", "     **************************",
          "     ***                    ***", kErrorBanner, "     ***                    ***", "     **************************",
          "TEST EVENT FlashingFailed"},
         {},
         {"31 01 FF 01", "28 80 01", "85 81", "11 01"},
         {},
         nullptr,
         Ending::NonFatalReset},
        {"software version unchanged after programming: result 8 without reset",
         {},
         [](Setup& s) {
             writeStandard(s);
             // Without this entry the ECU still reports 0210 after the reset, so the version check
             // after programming fails with result 8.
             s.ecu.afterReset.erase(0xF189);
         },
         8,
         {"FLASH: Checking software versions after Programming...",
          "FLASH: Software Version is not Identical ECU:0210 ODX:0220", "TEST SLEEP 1000", kErrorBanner},
         {},
         {},
         {},
         [](const Outcome& o) { EXPECT_EQ(1, countPrefix(o.requests, "11 01")); }},
        {"block version mismatching after programming: result 8",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The second block still reports 0003 after the reset, so the block check after
             // programming fails.
             s.ecu.afterReset[0xF1AB] = blockVersions({"0002", "0003"});
         },
         8,
         {"FLASH: Check if all blocks from ODX match ECU version",
          "FLASH: Block 01 ODX:0002 Clust:0003 State:00 - Version Mismatch",
          "FLASH: Block Version Information do not match", kErrorBanner}},
        {"byte position outside the ECU block table: block programmed, final check fails",
         {},
         [](Setup& s) {
             Package p = standardPackage();
             // A byte position past the ECU table makes the run log that block as Clust:----
             // State:FF, program it although the ECU's versions are current, and fail the final
             // check.
             p.blocks[2].layerBytePos = 300;
             writePackage(s.root, kFile, p);
             s.ecu.dids[0xF1AB] = blockVersions({"0002", "0002"});
         },
         8,
         {"FLASH: BytePos 300 from ODX lies outside the ECU block table",
          "FLASH: Flashing Block 74 ODX:0002 Clust:---- State:FF - Version Mismatch",
          "FLASH: Block 01 ODX:0002 Clust:---- State:FF - Version Mismatch", kErrorBanner},
         {},
         {"34 00 44 00 A2"},
         {"34 00 44 00 A1"}},
        {"transport fails to start the stream",
         {},
         nullptr,
         3,
         {"FLASH: Could not start stream"},
         {"FLASH: *** START ****************************************************"},
         {},
         {},
         nullptr,
         Ending::Unchecked,
         true,
         false,
         true},
        {"exception below the procedure ends the run with 5 and the closing lines",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The last field makes the transport throw on the programming session request instead
             // of answering.
             s.ecu.refusals.push_back({{0x10, 0x02}, 0, true});
         },
         5,
         {"FLASH: Change to Programming Session", "FLASH: Exception: fake transport failure",
          "FLASH: *** END (Result 5) ****************************************************"},
         {},
         // Communication and DTC setting are switched back on after the exception.
         {"85 82", "28 81 01", "10 02", "28 80 01", "85 81"},
         {},
         nullptr,
         Ending::Unchecked,
         true,
         true},

        // ---- the simulated ECU with sample packages ----
        {"simulated ECU: sample package flashed and verified",
         {},
         [](Setup& s) { samplePackage(s); },
         0,
         {"PDX: Extracting {ROOT}/5G0920861A_0221.pdx",
          "ODX: Found \"{ROOT}/Unpacked/5G0920861A_0221.pdx/FL_5G0920861A_0221.odx-f\"",
          "ODX: Expected Ident: \"EI_VWSparePartNumbe\" Found \"5G0920861A\"", "FLASH: Software Version is not Identical ECU:0220 ODX:0221",
          "FLASH: Security Access", "UDS: SA2 Key OK", "FLASH: Finished Programming Loop .. Ok",
          "FLASH: Software Version is Identical ECU:0221 ODX:0221", "FLASH: ECU Software is Consistent",
          "FLASH: Block 01 ODX:0002 Clust:0002 State:00 - OK", kOkBanner},
         {},
         {"10 03", "10 02", "27 11", "27 12", "2E F1 5A", "34 ", "31 01 FF 01", "11 01", "22 F1 89"},
         {},
         [](const Outcome& o) {
             // Each package block must have a memory line of the same address and hash with the
             // check "ok".
             ASSERT_EQ(3u, o.package.size());
             for (const auto& b : o.package) {
                 EXPECT_NE(std::find(o.memory.begin(), o.memory.end(), b + " ok"), o.memory.end()) << b;
             }
             EXPECT_EQ(1, o.resets);
         }},
        {"simulated ECU: software current",
         {},
         [](Setup& s) {
             samplePackage(s);
             // The simulated ECU already runs the package's version, so the result is 1.
             s.sim.softwareVersion = "0221";
         },
         1,
         {"FLASH: Software Version is Identical ECU:0221 ODX:0221", kCurrentBanner},
         {},
         {},
         {"22 F1 AB", "10 02", "34 "}},
        {"simulated ECU: partial flash of the one outdated block",
         {},
         [](Setup& s) {
             samplePackage(s);
             // Block 0 is current, so only the other block is programmed.
             s.sim.blocks[0].version = "0002";
         },
         0,
         {"FLASH: Skipping Block 00 ODX:0002 Clust:0002 State:00 - No Update",
          "FLASH: Flashing Block 01 ODX:0002 Clust:0001 State:00 - Version Mismatch", "FLASH: Skip Programming of Block 0",
          "FLASH: Block 00 ODX:0002 Clust:0002 State:00 - OK", kOkBanner},
         {},
         {},
         {},
         [](const Outcome& o) {
             ASSERT_EQ(3u, o.package.size());
             // The row takes package[1] as block 0: no download may start at its address, while
             // package[2] must be verified.
             const std::string block0 = o.package[1].substr(0, 8);
             for (const auto& m : o.memory) EXPECT_NE(0u, m.rfind(block0, 0)) << m;
             EXPECT_NE(std::find(o.memory.begin(), o.memory.end(), o.package[2] + " ok"), o.memory.end());
         }},
        {"simulated ECU: key variant _S for a series key",
         {},
         [](Setup& s) {
             // keyType 1 makes the generator write the _S variant, which matches the series key of
             // the simulated ECU.
             samplePackage(s, [](ecusim::pkggen::PackageOptions& o) { o.keyType = 1; });
             s.sim.seriesKey = true;
         },
         0,
         {"ODX: Found \"{ROOT}/Unpacked/5G0920861A_0221.pdx/FL_5G0920861A_0221_S.odx-f\"", kOkBanner}},
        {"simulated ECU: busy and pending answers are waited out",
         {},
         [](Setup& s) {
             samplePackage(s);
             // Two busy answers to 0x34 and two pending answers to 0x31 must be waited out and
             // still end with success.
             s.sim.faults.busyCount = 2;
             s.sim.faults.busySid = 0x34;
             s.sim.faults.pendingCount = 2;
             s.sim.faults.pendingSid = 0x31;
         },
         0,
         {"UDS: Try to send request again", kOkBanner}},
        {"simulated ECU: key refused",
         {},
         [](Setup& s) {
             samplePackage(s);
             // The simulated ECU refuses whatever key it gets, so the run ends fatally before
             // fingerprint or download.
             s.sim.faults.refuseKey = true;
         },
         5,
         {"UDS: SA2 Key not Accepted", "FLASH: ECU Security Access Failed", kFatalBanner},
         {},
         {"27 12", "28 80 01", "85 81", "11 01"},
         {"2E F1 5A", "34 "}},
        {"simulated ECU: programming preconditions not fulfilled",
         {},
         [](Setup& s) {
             samplePackage(s);
             // The precondition check fails, so the programming session is never entered.
             s.sim.faults.preconditionsFail = true;
         },
         5,
         {"FLASH: Check Programming Pre Conditions Failed", kFatalBanner},
         {},
         {"31 01 02 03", "11 01"},
         {"10 02"}},
        {"simulated ECU: --read_idents",
         {"--read_idents"},
         [](Setup& s) { s.useSim = true; },
         0,
         {"FLASH: 0xF187 VW Spare Part Number: \"5G0920861A\"", "FLASH: Reading Identifications from Programming Session",
          "     ***   Read Idents Okay   ***"},
         {},
         {"10 03", "10 02", "11 01"},
         {"28 ", "85 ", "27 "},
         [](const Outcome& o) { EXPECT_EQ(3, countPrefix(o.requests, "22 F1 AB")); }},

        // ---- refusal matrix: every request of a full flash refused once (or left unanswered) ----
        refusalRow("refused: extended session", {"1003:22"}, 5, Ending::Fatal, {"FLASH: Failed Changing to Extended Session"}),
        refusalRow("unanswered: extended session", {"1003:none"}, 5, Ending::Fatal,
                   {"UDS: SID 0x10 .. Can't get response (Timeout 200ms)", "FLASH: Failed Changing to Extended Session"}),
        refusalRow("refused: programming date, ignored", {"2EF199:22"}, 0, Ending::GoesOn, {"FLASH: Security Access"}),
        refusalRow("refused: tester serial number, ignored", {"2EF198:22"}, 0, Ending::GoesOn, {"FLASH: Security Access"}),
        refusalRow("refused: programming date after the reset, ignored", {"2EF199:22@2"}, 0, Ending::GoesOn,
                   {"FLASH: Software Version is Identical ECU:0221 ODX:0221"}),
        refusalRow("refused: tester serial number after the reset, ignored", {"2EF198:22@2"}, 0, Ending::GoesOn,
                   {"FLASH: Software Version is Identical ECU:0221 ODX:0221"}),
        refusalRow("refused: programming preconditions", {"31010203:22"}, 5, Ending::Fatal,
                   {"FLASH: Check Programming Pre Conditions Failed"}),
        refusalRow("refused: DTC setting off, ignored", {"8582:22"}, 0, Ending::GoesOn, {"FLASH: Control DTC Settings - Off"}),
        refusalRow("refused: communication control, ignored", {"2881:22"}, 0, Ending::GoesOn,
                   {"FLASH: Communication Control - EnableRxAndDisableTx"}),
        refusalRow("refused: programming session", {"1002:22"}, 5, Ending::Fatal, {"FLASH: Failed to change to Programming Session"}),
        refusalRow("unanswered: programming session", {"1002:none"}, 5, Ending::Fatal,
                   {"UDS: SID 0x10 .. Can't get response (Timeout 200ms)", "FLASH: Failed to change to Programming Session"}),
        refusalRow("refused: seed", {"2711:22"}, 5, Ending::Fatal, {"FLASH: ECU Security Access Failed"}),
        refusalRow("refused: key", {"2712:35"}, 5, Ending::Fatal, {"FLASH: ECU Security Access Failed"}),
        refusalRow("unanswered: key", {"2712:none"}, 5, Ending::Fatal,
                   {"UDS: SID 0x27 .. Can't get response (Timeout 200ms)", "FLASH: ECU Security Access Failed"}),
        refusalRow("refused: fingerprint", {"2EF15A:72"}, 5, Ending::Fatal, {"FLASH: Write Fingerprint Failed"}),
        refusalRow("refused: erase", {"3101FF00:72"}, 5, Ending::Fatal, {"FLASH: Erase Partition       StartAddr:   0x00080000", NRC(31, 72, "generalProgrammingFailure")}),
        refusalRow("refused: RequestDownload", {"34:70"}, 5, Ending::Fatal, {NRC(34, 70, "uploadDownloadNotAccepted")}),
        refusalRow("refused: first TransferData", {"36:72"}, 5, Ending::Fatal, {NRC(36, 72, "generalProgrammingFailure")}),
        // The sample package takes 23 TransferData requests (checked by the next row's sibling).
        refusalRow("refused: last TransferData", {"36:72@23"}, 5, Ending::Fatal, {NRC(36, 72, "generalProgrammingFailure")}),
        refusalRow("unanswered: a TransferData", {"36:none@3"}, 5, Ending::Fatal,
                   {"UDS: SID 0x36 .. Can't get response (Timeout 200ms)"}),
        refusalRow("refused: RequestTransferExit", {"37:24"}, 5, Ending::Fatal, {NRC(37, 24, "RequestSequenceError")}),
        refusalRow("refused: check memory", {"31010202:22"}, 5, Ending::Fatal, {NRC(31, 22, "conditionsNotCorrect")}),
        refusalRow("refused: update execution", {"3101C010:22"}, 5, Ending::Fatal, {"FLASH: Flash Command Update Execution", NRC(31, 22, "conditionsNotCorrect")}),
        refusalRow("refused: programming dependencies", {"3101FF01:22"}, 6, Ending::NonFatalReset,
                   {"FLASH: Check Programming Dependencies failed"}),
        refusalRow("refused: ECU reset, second attempt", {"1101:22"}, 7, Ending::ResetFailed,
                   {"ECU Reset after Programming failed", "ECU Reset: 11 01 - require Response"}),
        refusalRow("unanswered: ECU reset, second attempt", {"1101:none"}, 7, Ending::ResetFailed,
                   {"UDS: SID 0x11 .. Can't get response (Timeout 200ms)", "ECU Reset after Programming failed"}),
        refusalRow("refused: software version after the reset", {"22F189:22@2"}, 8, Ending::NonFatal,
                   {"FLASH: Cannot Read VW Software VersionNumber"}),
        refusalRow("refused: programming information after the reset", {"22F1DF:22"}, 8, Ending::NonFatal,
                   {"FLASH: Cannot Read Programming Information"}),
        refusalRow("refused: block versions after the reset", {"22F1AB:22@2"}, 8, Ending::NonFatal,
                   {"FLASH: Cannot Read Block Versions and Fingerprints"}),
        refusalRow("refused: fingerprints after the reset", {"22F15B:22@2"}, 8, Ending::NonFatal,
                   {"FLASH: Cannot Read Block Versions and Fingerprints"}),
        refusalRow("refused: restore requests at the end, ignored", {"288001:22", "8581:22"}, 0, Ending::GoesOn,
                   {"FLASH: Block 01 ODX:0002 Clust:0002 State:00 - OK"}),
        refusalRow("refused: restore requests in an ending, result unchanged", {"3101FF01:22", "288001:22", "8581:22"}, 6,
                   Ending::NonFatalReset, {"FLASH: Check Programming Dependencies failed"}),
        refusalRow("refused: erase with --disable_comm_ctrl, no restore", {"3101FF00:72"}, 5, Ending::Fatal,
                   {NRC(31, 72, "generalProgrammingFailure")}, {"--disable_comm_ctrl"}),
        refusalRow("refused: programming session with --read_idents, no restore", {"1002:22"}, 5, Ending::Fatal,
                   {"FLASH: Failed to change to Programming Session"}, {"--read_idents"}),
        refusalRow("reset mode 2 refused: second attempt", {"1102:22"}, 7, Ending::ResetFailed,
                   {"ECU Reset: 11 02 - require Response", "ECU Reset after Programming failed"}, {"--ECU_reset_mode", "2"}),
        refusalRow("reset mode 4 ignores a refused reset", {"1102:22"}, 0, Ending::GoesOn,
                   {"ECU Reset: 11 02 - ignoring Response"}, {"--ECU_reset_mode", "4", "--disable_final_swcheck"}),
        {"simulated ECU: reset mode 2 and --disable_comm_ctrl",
         {"--ECU_reset_mode", "2", "--disable_comm_ctrl"},
         [](Setup& s) { samplePackage(s); },
         0,
         {"ECU Reset: 11 02 - require Response", "FLASH: Software Version is Identical ECU:0221 ODX:0221", kOkBanner},
         {"FLASH: Control DTC Settings - Off"},
         {"10 03", "31 01 02 03", "10 02", "11 02", "22 F1 89"},
         {"28 ", "85 ", "11 01"},
         [](const Outcome& o) {
             // One reset, with sub-function 2 as the options ask.
             EXPECT_EQ(1, o.resets);
             EXPECT_EQ(23, countPrefix(o.requests, "36 "));  // the matrix refuses the last of them
         }},
        // Result 8 branches the simulated ECU cannot produce after a good programming.
        {"after programming: ECU inconsistent, result 8",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The ECU is inconsistent after the reset, so the check stops at the programming
             // information and block versions are read only once, before programming.
             s.ecu.afterReset[0xF1DF] = {0x44};
         },
         8,
         {"FLASH: Software Version is Identical ECU:0220 ODX:0220", "FLASH: ECU Software is Inconsistent", kErrorBanner},
         {},
         {"11 01", "22 F1 DF", "28 80 01", "85 81"},
         {},
         [](const Outcome& o) { EXPECT_EQ(1, countPrefix(o.requests, "22 F1 AB")); }},  // not after the reset
        {"after programming: a block state not 0, result 8",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The second block's state is 1 after the reset, which fails the validity check.
             s.ecu.afterReset[0xF15B] = fingerprints({0, 1});
         },
         8,
         {"FLASH: Check if all blocks from the ECU are valid", "FLASH:Block 01 Clust:0002 State:01 - Invalid",
          "FLASH: Not all Blocks from ECU are valid", kErrorBanner},
         {},
         {"11 01", "22 F1 AB", "22 F1 5B", "28 80 01", "85 81"}},
        {"after programming: more blocks in the file than in the ECU, result 8",
         {},
         [](Setup& s) {
             writeStandard(s);
             // The ECU reports one block after the reset against the file's two.
             s.ecu.afterReset[0xF1AB] = blockVersions({"0002"});
             s.ecu.afterReset[0xF15B] = fingerprints({0});
         },
         8,
         {"FLASH: Check if all blocks from ODX match ECU version", "FLASH: The ODX File has more Blocks than the ECU 1 2",
          kErrorBanner},
         {},
         {"11 01", "22 F1 AB", "28 80 01", "85 81"}},
    };
    return table;
}

// ---- child side ----------------------------------------------------------------------------

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
    // Every line ends with a newline; an empty vector gives an empty file.
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    writeText(path, all);
}

// Bytes as hex pairs separated by single spaces, the form the rows' request prefixes use.
std::string spaced(const Bytes& b) {
    return data2hex::ArrayToHexString<data2hex::CharacterSeparator<' '>>(b.data(), b.size());
}

// Runs one scenario in this fresh process: setup, options, transport, event listeners, the run,
// the files the parent reads, then _exit with the run's result so the parent gets it from the exit
// status.
[[noreturn]] void runChild(int index, const std::string& dir) {
    // at throws on an index past the table.
    const Scenario& sc = scenarios().at(static_cast<size_t>(index));
    const std::string root = dir + "/datflash";
    mkdir(root.c_str(), 0755);

    // Static so the transport's lambda, which captures nothing, can reach it.
    static FakeEcu ecu;
    standardEcu(ecu);
    Setup setup{root, ecu, false, {}};
    if (sc.setup) sc.setup(setup);

    std::vector<std::string> args = {"--datflash_path", root, "--tester_serial_number", "TST001",
                                     "--p2_server", "200", "--p3_client", "5"};
    args.insert(args.end(), sc.options.begin(), sc.options.end());
    // Exit code 100 tells the parent the options were refused before any run.
    if (initOptions(args, dir + "/log.txt") != 0) _exit(100);

    auto& transport = ScriptedTransport::instance();
    transport.reset();
    transport.respond = [](const Bytes& rq) { return ecu.respond(rq); };
    transport.streamOk = !sc.streamFails;
    // The simulated ECU replaces the scripted transport when a row asked for it; the scripted
    // transport is still set up but not used then.
    UDS_vSetTransportOverride(setup.useSim ? ecusim::InProcess::start(setup.sim) : ScriptedTransport::table());
    UDS__vSetSleepHookForTest([](uint32_t) {});
    // UDS waits return at once; flasher waits are logged as "TEST SLEEP ms" so rows can expect
    // them without real delays.
    FLASH__vSetSleepHookForTest([](long ms) { LOG_vInfo("TEST SLEEP %ld", ms); });

    // Each status event becomes a "TEST EVENT" log line, placing it among the run's own lines in
    // order.
    const int token = eventBus.newToken();
    eventBus.listen<OpeningODXFile>(token, [](const OpeningODXFile&) {
        LOG_vInfo("TEST EVENT OpeningODXFile");
        return true;
    });
    eventBus.listen<FlashingStarted>(token, [](const FlashingStarted&) {
        LOG_vInfo("TEST EVENT FlashingStarted");
        return true;
    });
    eventBus.listen<FlashingFinished>(token, [](const FlashingFinished&) {
        LOG_vInfo("TEST EVENT FlashingFinished");
        return true;
    });
    eventBus.listen<FlashingFailed>(token, [](const FlashingFailed&) {
        LOG_vInfo("TEST EVENT FlashingFailed");
        return true;
    });

    // 3 stays when init fails, as in the stream row; the parent then expects no END and no
    // Finished line.
    int result = 3;
    if (FLASH_boInit()) {
        try {
            result = FLASH_iMain();
        } catch (...) {
            // 99 matches no row's exit code, so an escaping exception fails the scenario.
            result = 99;  // the run must not let an exception escape
        }
        // Deinit and the Finished line follow only a successful init; the parent expects Finished
        // as the last line.
        FLASH_vDeinit();
        LOG_vInfo("----- Finished -----");
    }

    // The scripted ECU's violations come first; a simulated run appends those of its report.
    std::vector<std::string> reqs, mem, violations = ecu.violations;
    int resets = ecu.resets;
    int failedAt = -1;
    if (setup.useSim) {
        const ecusim::Report report = ecusim::InProcess::model().report();
        for (const auto& r : report.requests) {
            // The first request the simulator refused or left unanswered by a rule marks where the
            // ending begins.
            if (r.injected && failedAt < 0) failedAt = static_cast<int>(reqs.size());
            Bytes head = r.head;
            // TransferData requests are cut to service and block counter, keeping the files small
            // while "36 " still matches.
            if (!head.empty() && head[0] == 0x36 && head.size() > 2) head.resize(2);
            reqs.push_back(spaced(head));
        }
        for (const auto& d : report.downloads) {
            char addr[16];
            std::snprintf(addr, sizeof addr, "%08X", d.address);
            mem.push_back(std::string(addr) + " " + d.sha256 + " " + d.check);
        }
        for (const auto& v : report.violations) violations.push_back(v.reason);
        // For simulated runs the reset count comes from the report, not from the idle scripted
        // ECU.
        resets = report.resets;
        ecusim::InProcess::stop();
    } else {
        for (const auto& r : ecu.requests) {
            for (const auto& f : ecu.refusals)
                if (failedAt < 0 && r.size() >= f.prefix.size() && std::equal(f.prefix.begin(), f.prefix.end(), r.begin()))
                    failedAt = static_cast<int>(reqs.size());
            reqs.push_back(spaced(r));
        }
        for (const auto& m : ecu.memory) {
            char addr[16];
            std::snprintf(addr, sizeof addr, "%08X", m.first);
            mem.push_back(std::string(addr) + " " + hex(m.second));
        }
    }
    writeText(dir + "/resets.txt", std::to_string(resets));
    writeText(dir + "/failed_at.txt", std::to_string(failedAt));
    writeLines(dir + "/requests.txt", reqs);
    writeLines(dir + "/memory.txt", mem);
    writeLines(dir + "/violations.txt", violations);
    // The log is closed before _exit, which skips static destructors, so every line is in the file
    // the parent reads.
    LOG_vClose();
    _exit(result);
}

// ---- parent side ---------------------------------------------------------------------------

std::vector<std::string> fileLines(const std::string& path) {
    // Splits on newlines; a last line without one still counts.
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Ends the child by its PID in every outcome.
struct ChildGuard {
    // Set by posix_spawn; runScenario resets it to -1 once the child is reaped, so the destructor
    // only kills a child still running.
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts this test program again, filtered to SeqRunChild.Scenario, with the index and folder in
// its environment, waits at most 120 s, then reads back the files the child wrote.
Outcome runScenario(int index, const std::string& dir) {
    Outcome o;
    const std::string self = "/proc/self/exe";
    const std::string filter = "--gtest_filter=SeqRunChild.Scenario";
    const std::string envIndex = "KESTRUM_SEQ_SCENARIO=" + std::to_string(index);
    const std::string envDir = "KESTRUM_SEQ_DIR=" + dir;
    // posix_spawn takes non-const strings; the casts only meet its signature.
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(envIndex.c_str()));
    envp.push_back(const_cast<char*>(envDir.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir + "/child_output.txt";
    // Standard output goes to child_output.txt, and standard error is then duplicated onto it, so
    // both end up in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ChildGuard guard;
    const int rc = posix_spawn(&guard.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On failure the outcome keeps exitCode -1 and the scenario fails.
    if (rc != 0) {
        ADD_FAILURE() << "spawn failed";
        return o;
    }
    // A run against the scripted ECU takes well under a second; the bound only guards a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    for (;;) {
        // Polled without blocking every 5 ms, so the deadline can be checked.
        const pid_t w = waitpid(guard.pid, &status, WNOHANG);
        if (w == guard.pid) {
            guard.pid = -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Returning here leaves pid set, and the guard kills and reaps the hung child.
            ADD_FAILURE() << "scenario did not end";
            return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed by a signal gets 1000 plus the signal, e.g. 1011 for SIGSEGV, which no exit
    // code can equal.
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    o.log = logMessages(dir + "/log.txt");
    o.requests = fileLines(dir + "/requests.txt");
    o.memory = fileLines(dir + "/memory.txt");
    o.violations = fileLines(dir + "/violations.txt");
    o.package = fileLines(dir + "/package.txt");
    o.resets = std::atoi(readFile(dir + "/resets.txt").c_str());
    o.failedAt = std::atoi(readFile(dir + "/failed_at.txt").c_str());
    return o;
}

// Only the first "{ROOT}" is replaced; each expected line holds at most one.
std::string replaceRoot(std::string s, const std::string& root) {
    const auto pos = s.find("{ROOT}");
    if (pos != std::string::npos) s.replace(pos, 6, root);
    return s;
}

// What the ending prescribes after the first refused request: nothing but the restore requests
// (unless disabled) and the resets of the ending follow it.
void checkEnding(const Scenario& sc, const Outcome& o) {
    if (sc.ending == Ending::Unchecked) return;
    // ASSERT leaves only this helper; the caller's other checks still run.
    ASSERT_GE(o.failedAt, 0) << "no request was refused";
    ASSERT_LT(o.failedAt, static_cast<int>(o.requests.size()));
    if (sc.ending == Ending::GoesOn) return;
    // Only requests after the first refused one are judged.
    const std::vector<std::string> after(o.requests.begin() + o.failedAt + 1, o.requests.end());
    for (const auto& r : after) {
        // Allowed after a refusal: the two restore requests, any reset and tester presents.
        const bool allowed = r.rfind("28 80 01", 0) == 0 || r.rfind("85 81", 0) == 0 || r.rfind("11 0", 0) == 0 ||
                             r.rfind("3E", 0) == 0;
        EXPECT_TRUE(allowed) << "request after the refused " << o.requests[static_cast<size_t>(o.failedAt)] << ": " << r;
    }
    // NonFatal ends without a reset; the others reset exactly once, and for ResetFailed the
    // refused request is the first reset, so the one counted is the second attempt.
    EXPECT_EQ(sc.ending == Ending::NonFatal ? 0 : 1, countPrefix(after, "11 0"));
    EXPECT_EQ(sc.restore ? 1 : 0, countPrefix(after, "28 80 01"));
    EXPECT_EQ(sc.restore ? 1 : 0, countPrefix(after, "85 81"));
    if (sc.restore && sc.ending != Ending::NonFatal) {
        // Communication is restored before the reset.
        const auto reset = std::find_if(after.begin(), after.end(), [](const std::string& r) { return r.rfind("11 0", 0) == 0; });
        const auto dtc = std::find_if(after.begin(), after.end(), [](const std::string& r) { return r.rfind("85 81", 0) == 0; });
        // The DTC restore must come before the reset.
        EXPECT_LT(dtc, reset);
    }
    const char* banner = sc.ending == Ending::Fatal || sc.ending == Ending::ResetFailed ? "     ***     FATAL ERROR!   ***"
                                                                                        : "     ***        ERROR!      ***";
    EXPECT_TRUE(hasLine(o.log, banner)) << banner;
}

// In a plain test run the environment holds neither value and this test skips.
TEST(SeqRunChild, Scenario) {
    const char* index = std::getenv("KESTRUM_SEQ_SCENARIO");
    const char* dir = std::getenv("KESTRUM_SEQ_DIR");
    if (index == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as the child of SeqRun";
    runChild(std::atoi(index), dir);
}

TEST(SeqRun, ScenarioTable) {
    const auto& table = scenarios();
    for (size_t i = 0; i < table.size(); ++i) {
        const Scenario& sc = table[i];
        SCOPED_TRACE(sc.name);
        // A fresh folder per scenario, so no file of an earlier scenario is read back.
        TempDir tmp;
        const Outcome o = runScenario(static_cast<int>(i), tmp.path);
        EXPECT_EQ(sc.exitCode, o.exitCode);
        // Protocol violations are checked only for results 0 and 1 and for rows with a checked
        // ending.
        if (sc.exitCode <= 1 || sc.ending != Ending::Unchecked) {
            EXPECT_TRUE(o.violations.empty()) << o.violations.front();
        }
        checkEnding(sc, o);

        // Each line is searched after the previous match, so the lines must appear in this order
        // with others between them.
        int at = 0;
        for (const auto& raw : sc.lines) {
            // {ROOT} becomes this scenario's datflash path.
            const std::string line = replaceRoot(raw, tmp.path + "/datflash");
            const int found = indexOf(o.log, line, at);
            EXPECT_GE(found, 0) << "missing (in order): " << line;
            if (found >= 0) at = found + 1;
        }
        for (const auto& line : sc.absent) EXPECT_FALSE(hasLine(o.log, line)) << "unexpected: " << line;

        // The same for request prefixes; a missing prefix leaves r at the end, so every prefix
        // after it is reported missing too.
        size_t r = 0;
        for (const auto& prefix : sc.requestsInOrder) {
            while (r < o.requests.size() && o.requests[r].rfind(prefix, 0) != 0) ++r;
            EXPECT_LT(r, o.requests.size()) << "request missing (in order): " << prefix;
            if (r < o.requests.size()) ++r;
        }
        for (const auto& prefix : sc.requestsAbsent) EXPECT_EQ(0, countPrefix(o.requests, prefix)) << prefix;
        if (sc.check) sc.check(o);

        // Every run ends with the END line followed by the closing line, and an error ending
        // is announced exactly once.
        if (o.exitCode != 3) {
            // Exit code 3 means init failed, and then neither END nor Finished is logged.
            ASSERT_GE(o.log.size(), 2u);
            EXPECT_EQ(0u, o.log.back().rfind("----- Finished -----", 0));
            EXPECT_EQ(0u, o.log[o.log.size() - 2].rfind("FLASH: *** END (Result", 0));
        }
        const int failed = static_cast<int>(std::count(o.log.begin(), o.log.end(), "TEST EVENT FlashingFailed"));
        // FlashingFailed is announced once for results 4 and above, except when an exception ended
        // the run, and never for results 0 to 3.
        EXPECT_EQ(sc.exitCode >= 4 && !sc.exceptionEnding ? 1 : 0, failed);
        // The run-time line follows the banner and its event.
        const int runtime = static_cast<int>(
            std::find_if(o.log.begin(), o.log.end(), [](const std::string& l) { return l.rfind("FLASH: Runtime: ", 0) == 0; }) -
            o.log.begin());
        // The End line must follow the Runtime line directly.
        if (o.exitCode != 3 && !sc.exceptionEnding) {
            EXPECT_LT(runtime, static_cast<int>(o.log.size()));
            EXPECT_EQ(0u, o.log[runtime + 1].rfind("FLASH: End: ", 0));
        }
        // On a failure the log and the first 40 characters of each request are printed, and the
        // loop stops at this scenario.
        if (HasFailure()) {
            std::string dump;
            for (const auto& l : o.log) dump += l + "\n";
            std::string reqs;
            for (const auto& q : o.requests) reqs += q.substr(0, 40) + "\n";
            ADD_FAILURE() << "log of the failing scenario:\n" << dump << "\nrequests:\n" << reqs;
            return;
        }
    }
}

}  // namespace
