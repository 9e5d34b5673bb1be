// Several benches from one station, on loopback: one run per ECU (a second run for the same
// target is refused at start and names the holder; a killed holder's lock is gone), and eight
// runs started together on one fresh datflash folder all flash the right package. Separate
// Ethernet ports and CAN channels are proved in the VM (scripts/vm/guest_test_60_benches.sh).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/station.h"

namespace {

using namespace e2e;

class Benches : public ProgramsBuilt {};

std::string Holds(const Station& station) {
    return "FLASH: this run holds doip * 127.0.0.1 port " + std::to_string(station.tcpPort) + " address 0x1014";
}

TEST_F(Benches, ASecondRunForOneEcuIsRefusedAndTheFirstFlashes) {
    Station station("127.0.0.1", {"--inline_size", "4096", "--extern_size", "16384"}, {}, false);
    station.tcpPort = FreeTcpPort();
    ASSERT_NE(station.tcpPort, 0u);
    const std::string target = "doip * 127.0.0.1 port " + std::to_string(station.tcpPort) + " address 0x1014";

    // A holder killed while it waits for the ECU leaves nothing behind that blocks the next run.
    {
        auto killed = std::make_unique<testsupport::ChildProcess>(
            station.flasher({"--connect_loop", "0", "--logfile", station.dir + "/killed.log"}), station.dir + "/k.out",
            station.dir + "/k.err");
        ASSERT_TRUE(waitUntil([&] { return readFile(station.dir + "/killed.log").find(Holds(station)) != std::string::npos; },
                              std::chrono::seconds(60)))
            << readFile(station.dir + "/killed.log");
        killed->signal(SIGKILL);
        killed->wait(std::chrono::seconds(20));
    }

    // The first run waits for the ECU, holding the target; the second ends at once.
    auto first = station.spawnFlasher({"--connect_loop", "0"});
    ASSERT_TRUE(waitUntil([&] { return readFile(station.log()).find(Holds(station)) != std::string::npos; },
                          std::chrono::seconds(60)))
        << readFile(station.log());
    // The same ECU however the second run names it: another spelling of the address, or through
    // an interface (the first may reach the ECU on any).
    const std::string port = " port " + std::to_string(station.tcpPort) + " address 0x1014";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string target;  // as the refused run names it
    } seconds[] = {
        {"same spelling", {}, target},
        {"IPv4-mapped", {"--target_ip", "::ffff:127.0.0.1"}, "doip * 127.0.0.1" + port},
        {"with --interface", {"--interface", "lo"}, "doip lo 127.0.0.1" + port},
    };
    for (const auto& c : seconds) {
        const std::string secondLog = station.dir + "/second.log";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--logfile", secondLog});
        const ProcessResult second = RunProcess(station.flasher(args), "", std::chrono::seconds(60));
        const std::string refused = readFile(secondLog);
        EXPECT_EQ(second.exitCode, 2) << c.name << "\n" << refused;
        EXPECT_NE(refused.find("FLASH: " + c.target + " is in use by the run of process " + std::to_string(first->pid()) +
                               "; one run per ECU"),
                  std::string::npos)
            << c.name << "\n" << refused;
        EXPECT_EQ(refused.find("UDS:"), std::string::npos) << "the refused run never reached the ECU\n" << refused;
    }

    ASSERT_TRUE(station.startEcu(std::to_string(station.tcpPort)));
    first->wait(std::chrono::seconds(120));
    EXPECT_EQ(first->exitCode(), 0) << readFile(station.log());
    EXPECT_TRUE(station.allBlocksVerified(station.stopEcu()));
}

TEST_F(Benches, AnInterfaceThatCannotCarryTheRunEndsItAsAConfigurationError) {
    Station station("127.0.0.1", {"--inline_size", "4096", "--extern_size", "4096"}, {}, false);
    station.tcpPort = FreeTcpPort();
    struct Case {
        std::string interface, target, line;
    } cases[] = {
        {"kestrum-none0", "127.0.0.1", "CFG: --interface kestrum-none0: no network interface \"kestrum-none0\""},
        {"lo", "fe80::1%kestrum-x9",
         "CFG: --interface lo: the target fe80::1%kestrum-x9 is on interface \"kestrum-x9\", not on \"lo\""},
    };
    for (const Case& c : cases) {
        const ProcessResult run =
            RunProcess(station.flasher({"--interface", c.interface, "--target_ip", c.target}), "", std::chrono::seconds(60));
        const std::string log = readFile(station.log());
        EXPECT_EQ(run.exitCode, 2) << log;
        EXPECT_NE(log.find("[ERR    ] [KSTRMF] " + c.line + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("UDS:"), std::string::npos) << log;
    }
}

TEST_F(Benches, EightRunsTogetherOnOneFreshDatflashFolderFlashTheRightPackage) {
    const std::vector<std::string> small{"--inline_size", "4096", "--extern_size", "65536"};
    std::vector<std::unique_ptr<Station>> benches;
    for (int i = 0; i < 8; ++i) {
        benches.push_back(std::make_unique<Station>("127.0.0.1", small, std::vector<std::string>{}));
        ASSERT_TRUE(benches.back()->ready()) << i;
    }
    // Every run flashes from the first bench's folder, where nothing is unpacked yet.
    const std::string shared = benches[0]->dir + "/datflash";
    ASSERT_FALSE(std::filesystem::exists(shared + "/Unpacked"));
    std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
    for (auto& bench : benches) runs.push_back(bench->spawnFlasher({"--datflash_path", shared}));
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i]->wait(std::chrono::seconds(240));
        EXPECT_EQ(runs[i]->exitCode(), 0) << i << "\n" << readFile(benches[i]->log());
        EXPECT_TRUE(benches[0]->allBlocksVerified(benches[i]->stopEcu())) << i;
    }
    // One package directory, no working directory of any run left behind.
    std::vector<std::string> unpacked;
    for (const auto& entry : std::filesystem::directory_iterator(shared + "/Unpacked"))
        unpacked.push_back(entry.path().filename().string());
    EXPECT_EQ(unpacked.size(), 1u) << ::testing::PrintToString(unpacked);
}

}  // namespace
