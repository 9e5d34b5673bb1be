// The quorvel program as a child process against scripted DoIP peers on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "kestrum_version.h"
#include "support/free_port.h"
#include "tool/fake_entity.h"
#include "support/process_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Path of the built program; RunProcess runs it with execv, so no search path is used.
const std::string kQuorvel = std::string(KESTRUM_BINARY_DIR) + "/quorvel";
// The exact line that ends standard output and follows the failure prefix on standard error when
// the address options are missing.
const char kMissing[] = "Config: Missing required option(s): --source_address,--target_address,--target_ip\n";

// Puts the program path in front as argv[0]; `input` goes to standard input, and the child is
// killed once `bound` has passed.
ProcessResult Quorvel(std::vector<std::string> args, const std::string& input = "",
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    args.insert(args.begin(), kQuorvel);
    return RunProcess(args, input, bound);
}

// The least a send to the loopback entity needs; `extra` goes after these. Index 5 holds the value
// of --target_ip, which the failure test overwrites.
std::vector<std::string> SendArgs(uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--source_address", "0x0E80", "--target_address", "0x1014",
                                  "--target_ip", "127.0.0.1", "--target_port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(QuorvelCli, CommandLineOutcomes) {
    // Without options: exit code 255, the usage text first (rfind at 0 checks a prefix) and the
    // missing-options line last.
    ProcessResult none = Quorvel({});
    EXPECT_EQ(none.exitCode, 255);
    EXPECT_EQ(none.out.rfind("Send-Receive UDS command over DoIP\n", 0), 0u) << none.out;
    EXPECT_TRUE(EndsWith(none.out, std::string("\n") + kMissing)) << none.out;
    EXPECT_EQ(none.err, std::string("Quorvel: failed: ") + kMissing);

    ProcessResult verboseOnly = Quorvel({"-v"});
    EXPECT_EQ(verboseOnly.exitCode, 255);
    EXPECT_TRUE(EndsWith(verboseOnly.out, kMissing));

    ProcessResult help = Quorvel({"--help"});
    EXPECT_EQ(help.exitCode, 255);
    EXPECT_NE(help.out.find("--suppress_positive_response,--spr"), std::string::npos);
    EXPECT_TRUE(EndsWith(help.out, "\n\n"));  // the help, then the empty line of the stop

    ProcessResult version = Quorvel({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    const std::string prefix = std::string("Quorvel: ") + KESTRUM_VERSION + " (" + KESTRUM_BUILD_NUMBER + ") ";
    EXPECT_EQ(version.out.rfind(prefix, 0), 0u) << "'" << version.out << "'";
    // After the prefix: a three-letter month, a day padded to two places, a four-digit year, then
    // the time as hh:mm:ss.
    EXPECT_TRUE(std::regex_match(version.out.substr(prefix.size()), std::regex(R"(\w{3} [ \d]\d \d{4} - \d\d:\d\d:\d\d)")))
        << "'" << version.out << "'";

    // --request_vam alone still needs --target_ip, named in the failure.
    ProcessResult needsIp = Quorvel({"--request_vam"});
    EXPECT_EQ(needsIp.exitCode, 255);
    EXPECT_NE(needsIp.err.find("--target_ip"), std::string::npos) << needsIp.err;
}

TEST(QuorvelCli, PrintsThePositiveResponseInUpperCase) {
    // The entity activates routing, takes and acknowledges the request, answers with mixed-case
    // bytes and then stays silent.
    FakeEntity entity({[](FakeEntity& e, TCPSocket& p) {
        FakeEntity::Activate(p);
        e.ReceiveAndAck(p);
        FakeEntity::Answer(p, {0x62, 0xF1, 0x87, 0x0a, 0xbc});
        e.HoldSilent(p);
    }});
    // Lowercase input is accepted; the response is printed in uppercase, one space between bytes.
    ProcessResult run = Quorvel(SendArgs(entity.port()), "22 f1 87\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "62 F1 87 0A BC\n");
    EXPECT_EQ(run.err, "");  // nothing on standard error without -v
    EXPECT_EQ(entity.requests(), std::vector<Bytes>{(Bytes{0x22, 0xF1, 0x87})});
}

TEST(QuorvelCli, NegativeResponseIsPrintedAndRetried) {
    // Each connection gets the negative response 0x7F 0x22 0x31; with --retries 2 there are two
    // connections, each response is printed, and the exit code is 255.
    auto negative = [](FakeEntity& e, TCPSocket& p) {
        FakeEntity::Activate(p);
        e.ReceiveAndAck(p);
        FakeEntity::Answer(p, {0x7F, 0x22, 0x31});
        e.HoldSilent(p);
    };
    FakeEntity entity({negative, negative});
    ProcessResult run = Quorvel(SendArgs(entity.port(), {"--retries", "2", "-v"}), "22 F1 87");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "7F 22 31\n7F 22 31\n");
    EXPECT_NE(run.err.find("Error:UDS: SID 0x22 .. Negative Response 0x31\n"), std::string::npos) << run.err;
    // Input without a line end is still read; the debug line shows the digits joined.
    EXPECT_NE(run.err.find("Debug:Quorvel: Input hexadecimal data: 22F187\n"), std::string::npos) << run.err;
    EXPECT_EQ(entity.connections(), 2);
}

TEST(QuorvelCli, SuppressedPositiveResponseTakesSilenceAsSuccess) {
    // First connection: the request is acknowledged, then nothing comes back.
    auto silent = [](FakeEntity& e, TCPSocket& p) {
        FakeEntity::Activate(p);
        e.ReceiveAndAck(p);
        e.HoldSilent(p);
    };
    // Second connection: only activation, then silence.
    auto silentAfterRestore = [](FakeEntity& e, TCPSocket& p) {
        FakeEntity::Activate(p);
        e.HoldSilent(p);
    };
    FakeEntity entity({silent, silentAfterRestore});
    ProcessResult run = Quorvel(SendArgs(entity.port(), {"--spr", "--p3_client", "100"}), "3E 80");
    // With --spr the silence is taken as success: exit 0 and an empty line on standard output.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "\n");
}

TEST(QuorvelCli, EveryFailureSaysWhyOnStandardError) {
    // A port the test takes to have no listener, for the case that must fail to connect.
    const uint16_t closedPort = FreeTcpPort();
    const std::string bad = "Quorvel: failed: invalid input token ";
    const std::string digits = ": expected one or two hexadecimal digits, optionally after 0x\n";
    const struct {
        const char* name;
        // When the first element is "port" or "ip", the second replaces the entity's port or the
        // target IP; otherwise the elements are passed on as options.
        std::vector<std::string> args;  // {"port"|"ip", value}: instead of the entity's
        std::string input;
        std::string line;  // the reason line on standard error
    } cases[] = {
        {"no attempt", {"--retries", "0"}, "22 F1 87", "Quorvel: failed: no attempt was made (--retries 0)\n"},
        {"not hex", {}, "xyz", bad + "\"xyz\"" + digits},
        {"one long token", {}, "22F187", bad + "\"22F187\"" + digits},
        {"a sign", {}, "-22 F1 87", bad + "\"-22\"" + digits},
        {"too many digits", {}, "AAAAAAAA", bad + "\"AAAAAAAA\"" + digits},
        {"empty", {}, "", "Quorvel: failed: no request on standard input\n"},
        {"closed port", {"port", std::to_string(closedPort)}, "22 F1 87",
         "Quorvel: failed: no DoIP connection to 127.0.0.1 port " + std::to_string(closedPort) + "\n"},
        {"bad address", {"ip", "ecu.local"}, "22 F1 87",
         "Quorvel: failed: invalid IP address \"ecu.local\" (numeric IPv4 or IPv6 expected)\n"},
    };
    for (bool verbose : {false, true}) {
        for (const auto& c : cases) {
            // Each case gets a fresh entity that only activates, so any connection that reached it
            // would be counted.
            FakeEntity entity({[](FakeEntity&, TCPSocket& p) { FakeEntity::Activate(p); }});
            std::vector<std::string> args = SendArgs(entity.port(), c.args);
            if (!c.args.empty() && (c.args[0] == "port" || c.args[0] == "ip")) {
                // For "port" the send goes to that port; for "ip" the entity's port is kept and
                // the value after --target_ip is replaced.
                args = SendArgs(c.args[0] == "port" ? static_cast<uint16_t>(std::stoi(c.args[1])) : entity.port());
                if (c.args[0] == "ip") args[5] = c.args[1];
            }
            if (verbose) args.push_back("-v");
            ProcessResult run = Quorvel(args, c.input);
            EXPECT_EQ(run.exitCode, 255) << c.name;
            EXPECT_EQ(run.out, "") << c.name;
            // With -v more lines may come, so the reason only has to appear somewhere in standard
            // error; without -v it must be the whole of it.
            EXPECT_NE(run.err.find(c.line), std::string::npos) << c.name << " verbose " << verbose << "\n" << run.err;
            if (!verbose) {
                EXPECT_EQ(run.err, c.line) << c.name;  // one line, nothing else
            }
            // Bad input, a bad address and --retries 0 all fail before any connection to the
            // entity is made.
            EXPECT_EQ(entity.connections(), 0) << c.name;  // nothing reaches the entity
        }
    }
}

// --trace and --tls_keylog: a FIFO (which would block the open) or anything else that is not a
// regular file is refused at start, and so are both naming one file, directly or through a link.
// Nothing is sent and the refused file keeps its content.
TEST(QuorvelCli, OutputPathsAreRefusedAtStart) {
    // A private folder holding a FIFO, a regular file with known content, and a symbolic and a
    // hard link to that file.
    char dir[] = "/tmp/quorvel_outputs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string fifo = d + "/fifo", shared = d + "/shared", sym = d + "/sym", hard = d + "/hard";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const char kOld[] = "old content\n";
    std::ofstream(shared) << kOld;
    ASSERT_EQ(symlink(shared.c_str(), sym.c_str()), 0);
    ASSERT_EQ(link(shared.c_str(), hard.c_str()), 0);
    const std::string notRegular = "\": it exists and is not a regular file\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"FIFO trace", {"--trace", fifo}, "Quorvel: failed: refusing the trace file \"" + fifo + notRegular},
        {"FIFO key log", {"--tls_keylog", fifo}, "Quorvel: failed: refusing the key log \"" + fifo + notRegular},
        {"folder trace", {"--trace", d}, "Quorvel: failed: refusing the trace file \"" + d + notRegular},
        {"one file", {"--trace", shared, "--tls_keylog", shared},
         "Quorvel: failed: refusing the key log \"" + shared + "\": it is the trace file\n"},
        {"symbolic link", {"--trace", shared, "--tls_keylog", sym},
         "Quorvel: failed: refusing the key log \"" + sym + "\": it is the trace file\n"},
        {"hard link", {"--tls_keylog", shared, "--trace", hard},
         "Quorvel: failed: refusing the key log \"" + shared + "\": it is the trace file\n"},
        {"one new file", {"--trace", d + "/new.pcapng", "--tls_keylog", d + "/./new.pcapng"},
         "Quorvel: failed: refusing the key log \"" + d + "/./new.pcapng\": it is the trace file\n"},
    };
    // The 20 s bound turns a blocked open of the FIFO (no reader on its other end) into a timeout,
    // which the first check rejects.
    for (const auto& c : cases) {
        FakeEntity entity({[](FakeEntity&, TCPSocket& p) { FakeEntity::Activate(p); }});
        ProcessResult run = Quorvel(SendArgs(entity.port(), c.args), "22 F1 87", std::chrono::seconds(20));
        EXPECT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitCode, 255) << c.name;
        EXPECT_EQ(run.err, c.line) << c.name;
        EXPECT_EQ(entity.connections(), 0) << c.name;
        // Every case leaves the shared file's content alone and creates no new.pcapng, so the
        // refusal comes before any output file is written.
        std::ifstream in(shared);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kOld) << c.name;
        EXPECT_FALSE(std::ifstream(d + "/new.pcapng").good()) << c.name;
    }
    // Removes the links before the file they point to, then the now-empty folder.
    for (const std::string& f : {fifo, shared, sym, hard}) unlink(f.c_str());
    rmdir(dir);
}

TEST(QuorvelCli, FailingDisconnectHookFailsTheAttempt) {
    char dir[] = "/tmp/quorvel_hook_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/called";
    // The request is acknowledged and never answered, so the attempt ends through the disconnect
    // path and runs the hook.
    FakeEntity entity({[](FakeEntity& e, TCPSocket& p) {
        FakeEntity::Activate(p);
        e.ReceiveAndAck(p);
        e.HoldSilent(p);
    }});
    // The hook gets the target IP address appended as its one argument ($0 of sh -c).
    const std::string hook = "sh -c 'echo \"$0\" > " + marker + "; exit 3'";
    ProcessResult run = Quorvel(SendArgs(entity.port(), {"--disconnect_hook", hook, "-v"}), "22 F1 87");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_NE(run.err.find("Error:DoipChannel: disconnect hook is failed\n"), std::string::npos) << run.err;
    std::ifstream called(marker);
    std::string argument;
    std::getline(called, argument);
    EXPECT_EQ(argument, "127.0.0.1");
    std::remove(marker.c_str());
    rmdir(dir);
}

TEST(QuorvelCli, SuppressedPositiveResponseOnlyWhenTheRequestSurelyArrived) {
    // Silence counts as the suppressed positive response only on a connection that stayed up
    // after a positive acknowledgement.
    const struct {
        const char* name;
        std::vector<FakeEntity::Session> sessions;  // connections after these are closed at once
    } cases[] = {
        {"acknowledged, then the connection is gone for good",
         {[](FakeEntity& e, TCPSocket& p) {
             // Acknowledges the request, then the session returns; any further connection is
             // closed at once, so no silence on a working connection follows.
             FakeEntity::Activate(p);
             e.ReceiveAndAck(p);
         }}},
        {"never acknowledged",
         {[](FakeEntity&, TCPSocket& p) {
              // Reads the request without acknowledging it and holds the connection for 3 s before
              // the next session.
              FakeEntity::Activate(p);
              FakeEntity::Read(p);
              std::this_thread::sleep_for(std::chrono::seconds(3));
          },
          [](FakeEntity& e, TCPSocket& p) {
              FakeEntity::Activate(p);
              e.HoldSilent(p);
          }}},
    };
    for (const auto& c : cases) {
        FakeEntity entity(c.sessions);
        // The same --spr request as before, with short waits and a 20 s overall bound; in both
        // cases the run must fail, print nothing and start standard error with the failure prefix.
        ProcessResult run = Quorvel(
            SendArgs(entity.port(), {"--spr", "--p3_client", "200", "--p2_ext_server", "1000", "--timeout", "20"}),
            "3E 00");
        EXPECT_EQ(run.exitCode, 255) << c.name << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err.rfind("Quorvel: failed: ", 0), 0u) << c.name << "\n" << run.err;
    }
}

TEST(QuorvelCli, VehicleIdentificationRequestPrintsTheAnswer) {
    // A responder on loopback that answers the vehicle identification request; the answer is
    // printed field by field, bytes in hexadecimal.
    IdentificationResponder responder;
    ProcessResult run = Quorvel({"--request_vam", "--target_ip", "127.0.0.1", "--target_port",
                                 std::to_string(responder.port()), "--timeout", "10"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Logical Address: 0x1014\nVIN:57 56 57 5A", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\nEID:00 1A 2B 3C 4D 5E\nGID:00 00 00 00 00 01\n"), std::string::npos) << run.out;
}

TEST(QuorvelCli, ListensForAnAnnouncement) {
    // --listen_vam binds this port through --source_port, so it must be free before the run
    // starts.
    const uint16_t port = FreeUdpPort();
    ASSERT_NE(port, 0);
    // Announces until the listener has had its chance (it binds the port only once started).
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        UdpSocket udp;
        sockets::SocketOptions options;
        options.targetIp = "127.0.0.1";
        options.targetPort = port;
        if (!udp.open(options)) return;
        auto message = IdentificationResponder::Announcement();
        // Sends every 50 ms until the run has ended, so an announcement arrives whenever the
        // listener starts.
        while (!stop) {
            udp.write(static_cast<int>(message.size()), message.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ProcessResult run = Quorvel({"--listen_vam", "--target_ip", "127.0.0.1", "--source_port", std::to_string(port),
                                 "--target_address", "0xFFFF", "--timeout", "10"});
    // Stopped only after Quorvel has returned; join then waits for the announcer to finish its
    // last send.
    stop = true;
    announcer.join();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Logical Address: 0x1014\nVIN:", 0), 0u) << run.out;
}

}  // namespace
