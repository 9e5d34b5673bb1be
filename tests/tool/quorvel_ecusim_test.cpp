// quorvel against the simulated ECU (kestrum_ecusim) on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/process_runner.h"

namespace {

// Both executables are looked up under KESTRUM_BINARY_DIR, which the build must define. Only the
// simulator's presence is checked, in SetUp, so a missing quorvel binary shows up as failed runs
// rather than skips.
const std::string kQuorvel = std::string(KESTRUM_BINARY_DIR) + "/quorvel";
const std::string kEcusim = std::string(KESTRUM_BINARY_DIR) + "/sim/kestrum_ecusim";

// One simulated ECU on free loopback ports for the length of a test.
class Ecusim {
public:
    // Starts the simulator and blocks until it reports its ports, polling every 20 ms for up to 20
    // s. It never throws: if no port file appears in time, tcpPort stays 0 and the test learns
    // this from ready(). Each instance gets its own mkdtemp directory, so simulators started in
    // turn never read each other's port file.
    explicit Ecusim(std::vector<std::string> extra = {}, std::string address = "127.0.0.1") : ip(std::move(address)) {
        char pattern[] = "/tmp/quorvel_sim_XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir = pattern;
        portFile = dir + "/ports";
        // Port 0 lets the simulator choose free ports, which it writes to the port file. Extra
        // options are appended after the fixed ones, so each test only adds the behaviour it
        // needs.
        std::vector<std::string> args{kEcusim, "--ip", ip, "--port", "0", "--port_file", portFile};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<BackgroundProcess>(args);
        // The simulator writes the file once it listens; wait for it with a generous bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // The file is reopened on every poll because it may not exist yet or may still be half
            // written. The loop only breaks once both numbers (TCP first, then UDP) are read.
            std::ifstream in(portFile);
            if (in >> tcpPort >> udpPort) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The process is released first, then the port file is removed. The file has to go before
    // rmdir, because rmdir only removes an empty directory.
    ~Ecusim() {
        process.reset();
        std::remove(portFile.c_str());
        rmdir(dir.c_str());
    }
    // Only the TCP port is checked; identification tests also rely on udpPort having been read
    // from the same file.
    bool ready() const { return tcpPort != 0; }

    std::string ip;
    std::string dir;
    std::string portFile;
    std::unique_ptr<BackgroundProcess> process;
    unsigned tcpPort = 0;
    unsigned udpPort = 0;
};

// Runs quorvel for one request against the simulator's TCP port, using fixed source 0x0E80 and
// target 0x1014. Extra options go after the fixed ones, and input is passed to the process as its
// standard input.
ProcessResult Quorvel(const Ecusim& ecu, std::vector<std::string> extra, const std::string& input) {
    std::vector<std::string> args{kQuorvel, "--source_address", "0x0E80", "--target_address", "0x1014",
                                  "--target_ip", ecu.ip, "--target_port", std::to_string(ecu.tcpPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args, input);
}

class QuorvelEcusim : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing or non-executable simulator skips every test in this fixture instead of
        // failing it.
        if (access(kEcusim.c_str(), X_OK) != 0) GTEST_SKIP() << "kestrum_ecusim not built";
    }
};

TEST_F(QuorvelEcusim, ReadsThePartNumberOverIpv4AndIpv6) {
    // Each address family gets its own simulator. The positive answer echoes 62 F1 87 followed by
    // the ten ASCII bytes of "5G0920861A", for example '5' as 35 and 'A' as 41.
    for (const char* ip : {"127.0.0.1", "::1"}) {
        Ecusim ecu({"--part_number", "5G0920861A"}, ip);
        ASSERT_TRUE(ecu.ready()) << ip;
        ProcessResult run = Quorvel(ecu, {}, "22 F1 87\n");
        EXPECT_EQ(run.exitCode, 0) << ip << run.err;
        EXPECT_EQ(run.out, "62 F1 87 35 47 30 39 32 30 38 36 31 41\n") << ip;
    }
}

TEST_F(QuorvelEcusim, NegativeAnswerFailsAfterEveryRetry) {
    Ecusim ecu;
    ASSERT_TRUE(ecu.ready());
    // With two retries both attempts get the negative answer 7F 22 31 and both are printed. The
    // exit code 255 is how the process shows SendReceive's -1. The input has no trailing newline
    // and is still accepted.
    ProcessResult run = Quorvel(ecu, {"--retries", "2"}, "22 FF FF");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "7F 22 31\n7F 22 31\n");
    EXPECT_EQ(run.err, "Quorvel: failed: the ECU's answer is not a positive response\n");
}

TEST_F(QuorvelEcusim, PendingAndBusyAnswers) {
    // Two pending answers come before the real one, so the tool still succeeds. Only the start of
    // stdout is compared, since the part number is whatever the simulator uses by default.
    Ecusim pending({"--pending", "2", "--pending_sid", "0x22"});
    ASSERT_TRUE(pending.ready());
    ProcessResult run = Quorvel(pending, {"-v"}, "22 F1 87");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("62 F1 87 ", 0), 0u) << run.out;
    EXPECT_NE(run.err.find("Debug:UDS: SID 0x22 .. Response is pending\n"), std::string::npos) << run.err;

    // Five busy answers use up the engine's five sends for one request, so only one negative line
    // is printed and the tool reports that the ECU stayed busy.
    Ecusim busy({"--busy", "5", "--busy_sid", "0x22"});
    ASSERT_TRUE(busy.ready());
    run = Quorvel(busy, {"-v"}, "22 F1 87");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "7F 22 21\n");
    EXPECT_NE(run.err.find("Error:UDS: Too many requests\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Quorvel: failed: the ECU stayed busy\n"), std::string::npos) << run.err;
}

TEST_F(QuorvelEcusim, SilenceCountsOnlyWithSuppressedPositiveResponse) {
    Ecusim ecu;
    ASSERT_TRUE(ecu.ready());
    // Tester present with the suppress bit: the ECU does not answer.
    ProcessResult spr = Quorvel(ecu, {"--spr", "--p3_client", "200"}, "3E 80");
    EXPECT_EQ(spr.exitCode, 0) << spr.err;
    EXPECT_EQ(spr.out, "\n");

    // The same silent request without --spr needs an answer, so it ends in a timeout failure with
    // nothing printed.
    ProcessResult plain = Quorvel(ecu, {"-v"}, "3E 80");
    EXPECT_EQ(plain.exitCode, 255);
    EXPECT_EQ(plain.out, "");
    EXPECT_NE(plain.err.find("Error:UDS: SID 0x3E .. Can't get response (Timeout 100ms)\n"), std::string::npos)
        << plain.err;

    // With "false" as the disconnect hook the channel reports a failed hook, and the run fails.
    ProcessResult hook = Quorvel(ecu, {"-v", "--disconnect_hook", "false"}, "3E 80");
    EXPECT_EQ(hook.exitCode, 255);
    EXPECT_NE(hook.err.find("Error:DoipChannel: disconnect hook is failed\n"), std::string::npos) << hook.err;

    // Zero retries means no request is sent at all, so stdout stays empty and the exit code is
    // 255.
    ProcessResult none = Quorvel(ecu, {"--retries", "0"}, "22 F1 87");
    EXPECT_EQ(none.exitCode, 255);
    EXPECT_EQ(none.out, "");
}

TEST_F(QuorvelEcusim, SuppressedPositiveResponseNeedsTheConnectionToStayUp) {
    // The ECU acknowledges the request and drops the connection before its answer: the tool
    // restores the connection and hears nothing more, which is a failure, not "no answer".
    Ecusim ecu({"--drop_after_transfer_data", "1", "--drop_before_answer"});
    ASSERT_TRUE(ecu.ready());
    // --spr would normally turn silence into success; here the expected error shows that losing
    // the connection takes precedence over that.
    ProcessResult run = Quorvel(ecu, {"--spr", "--p3_client", "200"}, "36 01 AA");
    EXPECT_EQ(run.exitCode, 255) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Quorvel: failed: DoipChannel: no answer after the connection was lost\n");
}

TEST_F(QuorvelEcusim, VehicleIdentificationOverIpv4AndIpv6) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        Ecusim ecu({}, ip);
        ASSERT_TRUE(ecu.ready()) << ip;
        // Identification goes to the simulator's UDP port and passes no source or target address.
        ProcessResult run = RunProcess({kQuorvel, "--request_vam", "--target_ip", ip, "--target_port",
                                        std::to_string(ecu.udpPort), "--timeout", "10"},
                                       "");
        EXPECT_EQ(run.exitCode, 0) << ip;
        // The first six VIN bytes are fixed by the simulator and the other eleven may be any hex
        // pairs. EID and GID are six bytes each, written as 17 characters of pairs separated by
        // spaces.
        EXPECT_TRUE(std::regex_match(run.out, std::regex("Logical Address: 0x1014\nVIN:57 56 57 5A 5A 5A( [0-9A-F]{2}){11}\n"
                                                         "EID:[0-9A-F ]{17}\nGID:[0-9A-F ]{17}\n")))
            << ip << run.out;
    }
}

TEST_F(QuorvelEcusim, ListensForTheSimulatorsAnnouncements) {
    struct Case {
        const char* targetAddress;
        const char* timeout;
        int exitCode;
    };
    // The last case uses a shorter timeout because it only ends when the listening time runs out.
    const Case cases[] = {
        {"0xFFFF", "10", 0},   // any valid announcement ends the listening
        {"0x1014", "10", 0},   // the simulator's address ends it
        {"0x2000", "2", 255},  // another address: announcements are shown, the listening runs out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targetAddress);
        // Each case gets a fresh free UDP port. The simulator sends its announcements there and
        // quorvel listens on it as its source port.
        const uint16_t port = FreeUdpPort();
        ASSERT_NE(port, 0);
        // The simulator announces every 100 ms; quorvel binds its port only once started.
        Ecusim ecu({"--announce_ip", "127.0.0.1", "--announce_port", std::to_string(port), "--announce_every_ms", "100"});
        ASSERT_TRUE(ecu.ready());
        ProcessResult run = RunProcess({kQuorvel, "--listen_vam", "--target_ip", "127.0.0.1", "--source_port",
                                        std::to_string(port), "--target_address", c.targetAddress, "--timeout", c.timeout},
                                       "");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        // Announcements are printed even in the case that fails, so the stdout checks apply to all
        // three cases.
        EXPECT_EQ(run.out.rfind("Logical Address: 0x1014\nVIN:57 56 57 5A", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("\nEID:"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nGID:"), std::string::npos) << run.out;
        if (c.exitCode != 0) {
            EXPECT_EQ(run.err, "Quorvel: failed: no matching vehicle announcement received\n");
        }
    }
}

}  // namespace

namespace {

TEST_F(QuorvelEcusim, InterfaceBindsEveryModeAndAnUnknownOneEndsAtStart) {
    Ecusim ecu({"--part_number", "5G0920861A"});
    ASSERT_TRUE(ecu.ready());
    // The identification command line. Cases append their options to it, or pass them to Quorvel
    // for a normal request.
    const std::vector<std::string> vam{kQuorvel, "--request_vam", "--target_ip", "127.0.0.1", "--target_port",
                                       std::to_string(ecu.udpPort), "--timeout", "10"};
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // added to vam in identification mode, else to the request's
        bool identification;
        int exitCode;
        const char* err;  // nullptr: not compared
    } cases[] = {
        {"request on lo", {"--interface", "lo"}, false, 0, nullptr},
        {"identification on lo", {"--interface", "lo"}, true, 0, nullptr},
        {"unknown interface", {"--interface", "kestrum-none0"}, false, 255,
         "Quorvel: failed: --interface kestrum-none0: no network interface \"kestrum-none0\"\n"},
        {"unknown interface, identification", {"--interface", "kestrum-none0"}, true, 255,
         "Quorvel: failed: --interface kestrum-none0: no network interface \"kestrum-none0\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = vam;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // In request mode args is built but not used; only c.extra goes to Quorvel.
        const ProcessResult run = c.identification ? RunProcess(args, "") : Quorvel(ecu, c.extra, "22 F1 87\n");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // An unknown interface is refused before anything is sent, so the exact error text and an
        // empty stdout are both expected.
        if (c.err != nullptr) {
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.out, "");  // nothing was sent
        } else if (!c.identification) {
            EXPECT_EQ(run.out, "62 F1 87 35 47 30 39 32 30 38 36 31 41\n");
        }
    }
}

}  // namespace
