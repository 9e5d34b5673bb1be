// Package safety end to end: hostile packages are refused before the ECU is touched, in a
// real flash and in test mode alike; unpacked copies follow their archives; concurrent runs
// share one datflash directory; a regex-character part number is matched literally; SIGINT
// ends a run in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/station.h"

namespace fs = std::filesystem;

namespace {

using namespace e2e;

using PackageSafety = ProgramsBuilt;

// The ECU saw no state-changing request: no session change, no security access, no write,
// no erase (routine), no download.
void expectEcuUntouched(const std::string& report) {
    ASSERT_FALSE(report.empty());
    for (const char* service : {"\"request\": \"10", "\"request\": \"27", "\"request\": \"2E", "\"request\": \"31",
                                "\"request\": \"34", "\"request\": \"36"}) {
        EXPECT_EQ(report.find(service), std::string::npos) << service << "\n" << report;
    }
    EXPECT_NE(report.find("\"erased\": []"), std::string::npos) << report;
    EXPECT_NE(report.find("\"writes\": []"), std::string::npos) << report;
    EXPECT_NE(report.find("\"downloads\": [\n  ]"), std::string::npos) << report;
}

// Replaces the station's package by one generated with the given extra options.
void regenerate(const Station& station, std::vector<std::string> options) {
    fs::remove_all(station.dir + "/datflash");
    std::vector<std::string> gen{kPkggen, "-o", station.dir + "/datflash"};
    gen.insert(gen.end(), options.begin(), options.end());
    const ProcessResult made = RunProcess(gen, "");
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

ProcessResult testMode(const Station& station) {
    return RunProcess({kFlasher, "--datflash_path", station.dir + "/datflash", "--test_odx_file", "FL_.*"}, "",
                      std::chrono::seconds(120));
}

TEST_F(PackageSafety, HostilePackagesAreRefusedBeforeTheEcuIsTouched) {
    struct Case {
        const char* corruption;
        const char* line;  // names the block (or archive) and the reason
    } cases[] = {
        {"data_nonhex", "ODX: DATA of FD_Block0: a character that is not a hex digit at character"},
        {"data_odd", "ODX: DATA of FD_Block0: an odd number of hex digits"},
        {"data_short", "ODX: DATA of FD_Block0: fewer hex digits than its size"},
        {"data_empty", "ODX: DATA of FD_Block0: no hex digits"},
        {"data_entity", "refused: its entities expand to more than"},
        {"attribute_entity", "refused: its entities expand to more than"},
        {"datafile_entity", "refused: its entities expand to more than"},
        {"file_missing", " of FD_Block1 is missing"},
        {"file_folder", " of FD_Block1 is not a regular file"},
        {"file_short", " of FD_Block1 has 65535 bytes, declared 65536"},
        {"file_long", " of FD_Block1 has 65537 bytes, declared 65536"},
        {"file_outside", "ODX: Data file name \"../5G0920861A_0221_B1.bin\" leaves the package directory"},
        {"size_huge", "ODX: UNCOMPRESSED-SIZE of DB_Block1 is out of range or not a number: \"99999999999999999999\""},
        {"size_negative", "ODX: UNCOMPRESSED-SIZE of DB_Block1 is out of range or not a number: \"-1\""},
        {"size_4g", "ODX: UNCOMPRESSED-SIZE of DB_Block1 is out of range or not a number: \"4294967296\""},
        {"address_wrap", "ODX: SOURCE-START-ADDRESS of DB_Block1 is out of range or not a number: \"100000000\""},
        {"signature_odd", "ODX: Signature of DB_Block0 is not whole hex bytes (63 characters)"},
        {"sa2_nonhex", "ODX: SA2 Key is not whole hex bytes"},
        {"zip_crc", "PDX: extraction of "},
        {"dup_entry", " holds more than one entry named 5G0920861A_0221_B1.bin"},
        {"overlap", "ODX: Blocks DB_Block0 (0x00080000-0x0009FFFF) and DB_Block1 (0x00090000-0x0009FFFF) overlap"},
        {"same_address", "ODX: Blocks DB_Block0 (0x00080000-0x0009FFFF) and DB_Block1 (0x00080000-0x0008FFFF) overlap"},
        {"alfid_length", "ODX: ALFID \"FF4444\": 0xFF gives 15 address and 15 size bytes, which the flasher cannot send"},
        {"alfid_digits", "ODX: ALFID \"44444\" is not 2, 4 or 6 hex digits"},
        {"blockver_empty", "ODX: Datablock ID-REF: DB_Block0 has block version \"\", not 4 characters: refused"},
        {"datafile_stamp", " of FD_Block1 is the unpacker's own record, not package data"},
        {"security_two_sigs", "ODX: DB_Block0 has 2 SECURITY elements and 2 signature methods among them: refused"},
        {"update_twice", "ODX: Session data Update-Execution is given as \"Completely\" and as \"None\", refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.corruption);
        Station station("127.0.0.1", {}, {});
        ASSERT_TRUE(station.ready());
        // Block 0 large enough to be decoded in place inside the document.
        regenerate(station, {"--corrupt", c.corruption, "--inline_size", "131072"});

        const ProcessResult run = RunProcess(station.flasher(), "", std::chrono::seconds(120));
        const std::string log = readFile(station.log());
        EXPECT_EQ(run.exitCode, 4) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("----- Finished -----"), std::string::npos);
        expectEcuUntouched(station.stopEcu());

        const ProcessResult test = testMode(station);
        EXPECT_EQ(test.exitCode, 4) << test.out;
        EXPECT_EQ(test.out.find("FLASH: Test File okay"), std::string::npos) << test.out;
        EXPECT_NE(test.out.find(c.line), std::string::npos) << test.out;
    }
}

TEST_F(PackageSafety, FormsOtherWritersUseAreFlashedAndVerified) {
    struct Case {
        const char* form;
        const char* line;  // shows the form was read as meant
        std::vector<std::string> options = {};  // more options of the package generator
        std::vector<std::string> requests = {};  // heads of requests the ECU received
    } cases[] = {
        {"alfid_spaces", "ODX: ALFID Check Memory:     0x44 (from ODX)"},
        // Pairs after the third (0x55, 0x66: 5 and 6 address bytes) are ignored: erase 0x34,
        // download 0x44 and check memory 0x34 go on the wire.
        {"alfid_long", "ODX: ALFID \"3444345566\": what follows the third pair is ignored",
         {"--alfids", "344434"}, {"\"request\": \"3101FF003400", "\"request\": \"340044", "\"request\": \"3101020234"}},
        {"alfid_long_spaces", "ODX: ALFID Check Memory:     0x34 (from ODX)",
         {"--alfids", "344434"}, {"\"request\": \"3101FF003400", "\"request\": \"340044", "\"request\": \"3101020234"}},
        {"sd_nested", "ODX: Update-Execution: Completely"},
        {"layer_odx_d", "ODX: Datablock:Param_VWLogicSoftwBlockVersi_Block1 Byte Pos from Layer:7"},
        // The .odx-d beside it gives other byte positions: read, they would fail the comparison.
        {"layer_odx_and_odx_d", "ODX: Datablock:Param_VWLogicSoftwBlockVersi_Block1 Byte Pos from Layer:7"},
        {"data_spaces", "ODX: Parse File successfull"},
        {"security_crc_first", "ODX: DB_Block0 has 2 SECURITY elements: the signature method SIGNATURE is used"},
        {"attachment", "ODX: Parse File successfull"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Block 0 large enough to be decoded in place inside the document.
        std::vector<std::string> options{"--form", c.form, "--inline_size", "131072"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Station station("127.0.0.1", options, {});
        ASSERT_TRUE(station.ready());
        const ProcessResult run = RunProcess(station.flasher(), "", std::chrono::seconds(180));
        const std::string log = readFile(station.log());
        EXPECT_EQ(run.exitCode, 0) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("assuming Byte Pos"), std::string::npos) << log;
        const std::string report = station.stopEcu();
        EXPECT_TRUE(station.allBlocksVerified(report));
        for (const std::string& request : c.requests) EXPECT_NE(report.find(request), std::string::npos) << request;
    }
}

TEST_F(PackageSafety, UnpackedCopiesFollowTheirArchives) {
    // Block 0 large enough to be decoded in place: the ECU checks what arrived.
    Station station("127.0.0.1", {"--inline_size", "131072"}, {});
    ASSERT_TRUE(station.ready());
    const std::string unpacked = station.dir + "/datflash/Unpacked/5G0920861A_0221.pdx";

    // A stale copy beside the good archive (a file changed, no record of its archive) is
    // replaced and the flash verifies.
    fs::create_directories(unpacked);
    {
        std::ofstream(unpacked + "/5G0920861A_0221_B1.bin") << "stale";
    }
    ProcessResult run = RunProcess(station.flasher(), "", std::chrono::seconds(180));
    EXPECT_EQ(run.exitCode, 0) << readFile(station.log());
    EXPECT_TRUE(station.allBlocksVerified(station.stopEcu()));

    // A corrupt archive refuses the run; the good one put in its place is used next time.
    regenerate(station, {"--corrupt", "zip_crc", "--inline_size", "131072"});
    ASSERT_TRUE(station.startEcu("0"));
    run = RunProcess(station.flasher(), "", std::chrono::seconds(180));
    EXPECT_EQ(run.exitCode, 4) << readFile(station.log());
    expectEcuUntouched(station.stopEcu());
    regenerate(station, {"--inline_size", "131072"});
    fs::remove(station.dir + "/ecu.state");  // the ECU back at its old software
    ASSERT_TRUE(station.startEcu("0"));
    run = RunProcess(station.flasher(), "", std::chrono::seconds(180));
    EXPECT_EQ(run.exitCode, 0) << readFile(station.log());
    EXPECT_TRUE(station.allBlocksVerified(station.stopEcu()));
}

TEST_F(PackageSafety, TwoRunsShareOneDatflashDirectory) {
    // Two test-mode runs at once on a fresh datflash directory (a 16 MiB data file makes the
    // unpacking take a while): both see a complete package.
    Station station("127.0.0.1", {"--extern_size", "16777216"}, {}, false);
    std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
    for (int i = 0; i < 2; ++i) {
        runs.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{kFlasher, "--datflash_path", station.dir + "/datflash", "--test_odx_file", "FL_.*"},
            station.dir + "/run" + std::to_string(i) + ".out", station.dir + "/run" + std::to_string(i) + ".err"));
    }
    for (auto& r : runs) {
        ASSERT_TRUE(r->wait(std::chrono::seconds(180)));
        EXPECT_EQ(r->exitCode(), 0) << r->out();
        EXPECT_NE(r->out().find("FLASH: Test File okay"), std::string::npos) << r->out();
    }
    // Only the finished package directory is left in the unpack root.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(station.dir + "/datflash/Unpacked")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"5G0920861A_0221.pdx"});
    EXPECT_EQ(fs::file_size(station.dir + "/datflash/Unpacked/5G0920861A_0221.pdx/5G0920861A_0221_B1.bin"),
              16777216u);
}

TEST_F(PackageSafety, RegexCharactersInThePartNumberAreMatchedLiterally) {
    // The ECU reports a part number made of regular-expression operators that would take
    // exponential time as a pattern and match any file.
    Station station("127.0.0.1", {}, {"--part_number", "(.*){25}x"});
    ASSERT_TRUE(station.ready());
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult run = RunProcess(station.flasher(), "", std::chrono::seconds(120));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(run.timedOut);
    EXPECT_LT(took, std::chrono::seconds(60));
    const std::string log = readFile(station.log());
    EXPECT_EQ(run.exitCode, 4) << log;
    EXPECT_NE(log.find("ODX: Did not find any files"), std::string::npos) << log;
    expectEcuUntouched(station.stopEcu());
}

TEST_F(PackageSafety, SigintEndsTheRunInOrderWithExit130) {
    struct Moment {
        const char* name;
        const char* logged;  // SIGINT goes out once this is in the log
    } moments[] = {
        {"at the start of the run", "FLASH: *** START"},
        {"while unpacking", "PDX: Extracting"},
        {"during a download", "Download DataBlock    StartAddr:   0x00090000"},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.name);
        Station station("127.0.0.1", {"--extern_size", "4194304"}, {"--answer_delay_ms", "3"});
        ASSERT_TRUE(station.ready());
        auto flasher = station.spawnFlasher();
        ASSERT_TRUE(waitUntil([&] { return readFile(station.log()).find(m.logged) != std::string::npos; },
                              std::chrono::seconds(120)))
            << readFile(station.log());
        ASSERT_EQ(kill(flasher->pid(), SIGINT), 0);
        ASSERT_TRUE(flasher->wait(std::chrono::seconds(60)));
        const std::string log = readFile(station.log());
        EXPECT_EQ(flasher->termSignal(), 0);
        EXPECT_EQ(flasher->exitCode(), 130) << log;
        EXPECT_NE(log.find("----- Finished -----"), std::string::npos) << log;
        EXPECT_EQ(log.find("FLASH: *** END (Result 0)"), std::string::npos) << log;
        // Nothing of the run is left: its process group is gone.
        EXPECT_NE(kill(flasher->pid(), 0), 0);
    }
}

}  // namespace
