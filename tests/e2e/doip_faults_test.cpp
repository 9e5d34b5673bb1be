// kestrum_flasher over DoIP against a simulated ECU that misbehaves the way a vehicle network
// does: dropped connections, lost and refused acknowledgements, response-pending storms, busy
// answers, alive checks, a late or silent ECU, and the hook scripts around a restore.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "e2e/station.h"

namespace {

using namespace e2e;

class DoipFaults : public ProgramsBuilt {};

struct FaultCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<int> exitCodes;         // exit codes of the flasher that are right here
    std::vector<std::string> logLines;  // must appear in the log
    std::vector<std::string> absent;    // must not appear in the log
};

// Runs one flash of the sample package against the faulty ECU and checks the outcome: the
// expected exit code, the closing line, never a success banner on failure, all blocks verified
// on success.
void RunFaultCase(const FaultCase& c, std::vector<std::string> flasherArgs = {}) {
    SCOPED_TRACE(c.name);
    Station station("127.0.0.1", {}, c.simArgs);
    ASSERT_TRUE(station.ready());
    const ProcessResult run = RunProcess(station.flasher(flasherArgs), "", std::chrono::seconds(180));
    const std::string log = readFile(station.log());
    const std::string report = station.stopEcu();
    EXPECT_FALSE(run.timedOut) << log;
    EXPECT_NE(std::find(c.exitCodes.begin(), c.exitCodes.end(), run.exitCode), c.exitCodes.end())
        << "exit code " << run.exitCode << "\n" << log << report;
    EXPECT_NE(log.find("----- Finished -----"), std::string::npos) << log;
    for (const std::string& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    if (run.exitCode == 0) {
        EXPECT_TRUE(station.allBlocksVerified(report)) << report;
    } else {
        EXPECT_EQ(log.find("Programming Okay"), std::string::npos) << log;
    }
}

TEST_F(DoipFaults, ConnectionDroppedDuringADownload) {
    const std::vector<FaultCase> cases = {
        // The ECU works on TransferData 3 (response pending) when the connection drops; the
        // tester is idle between two requests, restores the connection, receives the answer
        // there and goes on with TransferData 4. The ECU keeps its download across the drop,
        // and its P2* leaves room for the restore's announcement listening.
        {"dropped between two requests",
         {"--drop_after_transfer_data", "3", "--drop_while_pending", "--keep_download_on_disconnect", "--p2_star",
          "0x0BB8"},
         {0},
         {"DoIP: TCP: Connection is broken", "DOIP: Try to restore connection", "Programming Okay"},
         {"No ACK"}},
        // Dropped right after an answer: a race between the read thread noticing the drop and
        // the next TransferData. When the request went into the dead connection it is never
        // acknowledged and fails the run (a sent request is not repeated); when the restore came
        // first the flash completes. Either way: a verified flash or a failure, never a false success.
        {"dropped right after an answer",
         {"--drop_after_transfer_data", "3", "--keep_download_on_disconnect"},
         {0, 5},
         {"DOIP: Try to restore connection"},
         {}},
        // Dropped while a request waits for its answer: the answer is lost.
        {"dropped before an answer", {"--drop_after_transfer_data", "2", "--drop_before_answer"}, {5},
         {"DOIP: Try to restore connection"}, {}},
    };
    for (const FaultCase& c : cases) RunFaultCase(c);
}

TEST_F(DoipFaults, MessagesArrivingInPiecesOrTogether) {
    const std::vector<FaultCase> cases = {
        // Every message in pieces of 1-7 bytes; every fourth pauses 250 ms inside its header,
        // the one after it inside its payload (longer than the read thread's wait and a
        // retransmission on a real network): nothing is lost, no restore is needed.
        {"split into small segments with pauses",
         {"--split_writes", "--split_pause_every", "4"},
         {0},
         {"Programming Okay"},
         {"Try to restore connection", "not valid header", "Can't get payload", "header is incomplete"}},
        // Acknowledgement and answer in one segment: both are read, in order.
        {"acknowledgement and answer together",
         {"--ack_with_answer"},
         {0},
         {"Programming Okay"},
         {"Try to restore connection", "No ACK", "not handled"}},
        {"together and split",
         {"--ack_with_answer", "--split_writes", "--split_pause_every", "6"},
         {0},
         {"Programming Okay"},
         {"Try to restore connection"}},
    };
    for (const FaultCase& c : cases) RunFaultCase(c);
}

// A drop that needs a restore, for the run in a network namespace below.
const FaultCase kDropNeedingARestore{
    "dropped between two requests, restored",
    {"--drop_after_transfer_data", "3", "--drop_while_pending", "--keep_download_on_disconnect", "--p2_star", "0x0BB8"},
    {0},
    {"DoIP: TCP: Connection is broken", "DOIP: Try to restore connection", "Programming Okay"},
    {}};

// Runs inside the namespace of the test below only.
TEST_F(DoipFaults, NetnsChild) {
    if (getenv("KESTRUM_NETNS_CHILD") == nullptr) GTEST_SKIP() << "runs inside WithoutIpv6InItsOwnNetworkNamespace";
    // Loopback up, IPv6 off: a station whose network has no IPv6.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &lo), 0);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &lo), 0);
    ::close(fd);
    for (const char* name : {"all", "default", "lo"}) {
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6") << "1\n";
    }
    EXPECT_EQ(readFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6"), "1\n");
    // The restore says that it listens for announcements over IPv4 instead.
    FaultCase withoutIpv6 = kDropNeedingARestore;
    withoutIpv6.logLines.push_back("DoipChannel: IPv6 announcement listener is unavailable, listening over IPv4");
    RunFaultCase(withoutIpv6);
}

TEST_F(DoipFaults, WithoutIpv6InItsOwnNetworkNamespace) {
    const ProcessResult probe = RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, "");
    if (probe.exitCode != 0)
        GTEST_SKIP() << "unshare -n is not possible here (needs root or user namespaces): " << probe.err;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const ProcessResult run = RunProcess({"/usr/bin/env", "KESTRUM_NETNS_CHILD=1", "/usr/bin/unshare", "-n", self,
                                          "--gtest_filter=DoipFaults.NetnsChild"},
                                         "", std::chrono::seconds(240));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST_F(DoipFaults, RestoreWaitsForItsOwnEcuWhileAnotherOneAnnounces) {
    // Two ECUs side by side on 127.0.0.1 and 127.0.0.2, both announcing to the station's
    // discovery port. The one on 127.0.0.2 announces all the time; the flasher's ECU drops the
    // connection and announces itself half a second later.
    Station other("127.0.0.2", {}, {"--announce_ip", "127.0.0.1", "--announce_every_ms", "100"});
    ASSERT_TRUE(other.ready());
    Station own("127.0.0.1", {},
                {"--drop_after_transfer_data", "3", "--drop_while_pending", "--keep_download_on_disconnect", "--p2_star",
                 "0x0BB8", "--announce_ip", "127.0.0.1"});
    ASSERT_TRUE(own.ready());
    const ProcessResult run = RunProcess(own.flasher({"-vvv"}), "", std::chrono::seconds(180));
    const std::string log = readFile(own.log());
    EXPECT_EQ(run.exitCode, 0) << log;
    EXPECT_TRUE(own.allBlocksVerified(own.stopEcu()));
    const size_t restore = log.find("DOIP: Try to restore connection");
    ASSERT_NE(restore, std::string::npos) << log;
    // The other ECU's announcements are passed over; the listening ends on the own one's.
    const size_t ignored = log.find("DoipChannel: announcement from 127.0.0.2 ignored, not the target", restore);
    const size_t heard = log.find("DoipChannel: Valid Vehicle Identity from 0x1014", restore);
    EXPECT_NE(ignored, std::string::npos) << log.substr(restore, 4000);
    EXPECT_NE(heard, std::string::npos) << log.substr(restore, 4000);
    EXPECT_LT(ignored, heard);
}

TEST_F(DoipFaults, EcuGoneForGoodEndsTheRunAfterFailedRestores) {
    // A 4 MiB data block and a slow ECU, which dies during that download.
    Station station("127.0.0.1", {"--extern_size", "4194304"}, {"--answer_delay_ms", "3"});
    ASSERT_TRUE(station.ready());
    auto flasher = station.spawnFlasher({"--p2_ext_server", "1000"});
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(station.log()).find("Download DataBlock    StartAddr:   0x00090000") != std::string::npos; },
        std::chrono::seconds(120)));
    station.ecu->signal(SIGKILL);
    station.ecu->wait(std::chrono::seconds(20));
    // Every later request tries a restore (announcement listening plus the reconnection window).
    flasher->wait(std::chrono::seconds(240));
    const int status = flasher->exitCode();
    const std::string log = readFile(station.log());
    EXPECT_EQ(status, 5) << log;
    EXPECT_NE(log.find("DOIP: error.what() DoipChannel: connection is lost"), std::string::npos) << log;
    EXPECT_EQ(log.find("Programming Okay"), std::string::npos) << log;
    EXPECT_NE(log.find("----- Finished -----"), std::string::npos) << log;
}

TEST_F(DoipFaults, AcknowledgementFaults) {
    const std::vector<FaultCase> cases = {
        // A negative acknowledgement fails the request; the connection is fine, no restore.
        {"negative acknowledgement",
         {"--ack_fault_sid", "0x36", "--negative_ack_at", "2", "--negative_ack_code", "0x03"},
         {5},
         {"DOIP: SID 0x36: Negative ACK \"unknown target address\"", "UDS: SID 0x36 .. Send failed"},
         {"Try to restore connection"}},
        // No acknowledgement: the connection is restored and the request fails cleanly.
        {"missing acknowledgement",
         {"--ack_fault_sid", "0x36", "--missing_ack_at", "2"},
         {5},
         {"DOIP_boSendUDS: No ACK: start restore", "DOIP: Try to restore connection", "UDS: SID 0x36 .. Send failed"},
         {}},
    };
    for (const FaultCase& c : cases) RunFaultCase(c);
}

TEST_F(DoipFaults, PendingStormsAndBusyAnswers) {
    const std::vector<FaultCase> cases = {
        {"30 pending answers before every routine result", {"--pending", "30", "--pending_sid", "0x31"}, {0}, {}, {}},
        {"pending answers before every TransferData answer", {"--pending", "3", "--pending_sid", "0x36"}, {0}, {}, {}},
        {"four busy answers, then the download is accepted", {"--busy", "4", "--busy_sid", "0x34"}, {0},
         {"UDS: SID 0x34 .. Negative Response 0x21 - \"BusyRepeatRequest\""}, {}},
        {"five busy answers are too many", {"--busy", "5", "--busy_sid", "0x34"}, {5},
         {"UDS: SID 0x34 - Too many requests"}, {}},
    };
    for (const FaultCase& c : cases) RunFaultCase(c);
}

TEST_F(DoipFaults, AliveChecksAreAnsweredWithTheTesterAddressWheneverTheyCome) {
    struct AliveCase {
        const char* name;
        std::vector<std::string> pkgArgs;
        std::vector<std::string> simArgs;
        int atLeastSent;
    };
    const std::vector<AliveCase> cases = {
        // A 1 MiB data block, answers slowed a little: alive checks arrive while requests wait.
        {"every 40 ms through a download", {"--extern_size", "1048576"},
         {"--alive_check_ms", "40", "--answer_delay_ms", "1"}, 5},
        // An entity that checks its new socket before it answers the routing activation: the
        // check is answered and the activation goes on (the trial connection and the stream).
        {"before the routing activation answer", {}, {"--alive_check_before_routing"}, 1},
        // Checks as fast as they are answered, through every connection of a whole flash.
        {"every 2 ms through a whole flash", {}, {"--alive_check_ms", "2"}, 20},
    };
    for (const AliveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", c.pkgArgs, c.simArgs);
        ASSERT_TRUE(station.ready());
        const ProcessResult run = RunProcess(station.flasher(), "", std::chrono::seconds(180));
        const std::string log = readFile(station.log());
        const std::string report = station.stopEcu();
        EXPECT_EQ(run.exitCode, 0) << log;
        EXPECT_TRUE(station.allBlocksVerified(report)) << report;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m,
                                      std::regex("\"alive_checks\": \\{\"sent\": (\\d+), \"answered\": (\\d+), "
                                                 "\"open_at_close\": (\\d+), \"unanswered\": (\\d+)\\}")))
            << report;
        const int sent = std::stoi(m[1]), answered = std::stoi(m[2]), openAtClose = std::stoi(m[3]);
        EXPECT_GE(sent, c.atLeastSent) << report;
        // Every check is answered while routing is active; only one that came as the flasher
        // closed a connection (at most one per connection, the entity waits for each answer)
        // may still be open then.
        EXPECT_EQ(std::stoi(m[4]), 0) << report;
        EXPECT_EQ(answered + openAtClose, sent) << report;
        EXPECT_EQ(report.find("alive check answered with source address"), std::string::npos) << report;
        EXPECT_EQ(report.find("alive check response without a request"), std::string::npos) << report;
        EXPECT_EQ(log.find("Message not handled: Type 0x0007"), std::string::npos) << log;
    }
}

TEST_F(DoipFaults, TesterPresentGoesOutOncePerCycleToTheFunctionalAddress) {
    const int cycleMs = 250;
    Station station("127.0.0.1", {"--extern_size", "1048576"}, {"--answer_delay_ms", "2"});
    ASSERT_TRUE(station.ready());
    const ProcessResult run = RunProcess(station.flasher({"--tester_present_cycletime_msec", std::to_string(cycleMs)}), "",
                                         std::chrono::seconds(180));
    const std::string report = station.stopEcu();
    EXPECT_EQ(run.exitCode, 0) << readFile(station.log());
    // Every tester present is functional, suppressed and unanswered.
    std::vector<long> times;
    const std::regex line("\\{\"t_ms\": (\\d+), \"addressing\": \"(\\w+)\", \"length\": \\d+, \"request\": \"3E([0-9A-F]*)\", "
                          "\"answers\": \\[([^\\]]*)\\]\\}");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        EXPECT_EQ(m[2].str(), "functional") << m[0];
        EXPECT_EQ(m[3].str(), "80") << m[0];
        EXPECT_EQ(m[4].str(), "") << m[0];
        times.push_back(std::stol(m[1]));
    }
    ASSERT_GE(times.size(), 4u) << report;
    // Never more than one a cycle; on average about one a cycle. The ECU stamps each on arrival,
    // so one that a loaded (or emulated) machine delayed stands closer to the next one: the
    // bounds are generous enough for that, a second request in one cycle still fails them.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], cycleMs / 2) << i;
    const double average = double(times.back() - times.front()) / double(times.size() - 1);
    EXPECT_LE(average, 2.0 * cycleMs);
}

TEST_F(DoipFaults, HookScriptsGetTheTargetAddressAndDecideByTheirExitCode) {
    Station station("127.0.0.1", {},
                    {"--drop_after_transfer_data", "3", "--drop_while_pending", "--keep_download_on_disconnect",
                     "--p2_star", "0x0BB8"});
    ASSERT_TRUE(station.ready());
    const std::string hook = station.dir + "/hook.sh", record = station.dir + "/hook.log";
    {
        std::ofstream script(hook);
        script << "#!/bin/sh\necho \"$*\" >> '" << record << "'\nexit 0\n";
    }
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    const ProcessResult run =
        RunProcess(station.flasher({"--connect_hook", hook + " connect", "--disconnect_hook", hook + " disconnect"}), "",
                   std::chrono::seconds(180));
    EXPECT_EQ(run.exitCode, 0) << readFile(station.log());
    const std::string calls = readFile(record);
    // Waiting for the ECU asks the connect hook instead of trying a connection; the restore
    // runs the disconnect hook once and asks the connect hook before reconnecting.
    EXPECT_GE(Count(calls, "connect 127.0.0.1\n"), 2u) << calls;
    EXPECT_EQ(Count(calls, "disconnect 127.0.0.1\n"), 1u) << calls;

    // A connect hook that fails keeps the wait going for all its attempts.
    std::remove(record.c_str());
    {
        std::ofstream script(hook);
        script << "#!/bin/sh\necho \"$*\" >> '" << record << "'\nexit 3\n";
    }
    const ProcessResult failing =
        RunProcess(station.flasher({"--connect_hook", hook + " connect", "--connect_loop", "3"}), "", std::chrono::seconds(60));
    EXPECT_FALSE(failing.timedOut);
    EXPECT_EQ(Count(readFile(record), "connect 127.0.0.1\n"), 3u) << readFile(record);
}

TEST_F(DoipFaults, ConnectLoopWithASilentAndALateEcu) {
    {
        // Nobody listens: the limited loop ends, the run goes on and fails where the ECU is needed.
        Station silent("127.0.0.1", {}, {}, false);
        silent.tcpPort = FreeTcpPort();
        ASSERT_NE(silent.tcpPort, 0u);
        const ProcessResult run = RunProcess(silent.flasher({"--connect_loop", "2"}), "", std::chrono::seconds(60));
        const std::string log = readFile(silent.log());
        EXPECT_FALSE(run.timedOut) << log;
        EXPECT_NE(run.exitCode, 0) << log;
        EXPECT_NE(log.find("UDS: Waiting for ECU"), std::string::npos) << log;
        EXPECT_NE(log.find("UDS: .. connected"), std::string::npos) << log;
        EXPECT_NE(log.find("----- Finished -----"), std::string::npos) << log;
    }
    {
        // The ECU comes up a few seconds after the flasher started waiting without limit.
        Station late("127.0.0.1", {}, {}, false);
        const uint16_t port = FreeTcpPort();
        ASSERT_NE(port, 0u);
        late.tcpPort = port;
        auto flasher = late.spawnFlasher({"--connect_loop", "0"});
        ASSERT_TRUE(waitUntil([&] { return readFile(late.log()).find("UDS: Waiting for ECU") != std::string::npos; },
                               std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_TRUE(late.startEcu(std::to_string(port)));
        flasher->wait(std::chrono::seconds(120));
        const int status = flasher->exitCode();
        const std::string log = readFile(late.log());
        EXPECT_EQ(status, 0) << log;
        EXPECT_TRUE(late.allBlocksVerified(late.stopEcu()));
    }
}

}  // namespace
