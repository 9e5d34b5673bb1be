// kestrum_ecusim as a program: DoIP on loopback with a free port, report and state file
// written when SIGTERM ends it, and the state file read back by a second run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace {

// Runs a program; kills it by its PID when the test ends, whatever happened.
class Process {
public:
    // Forks at construction; the child turns the vector into a null-terminated argv and replaces
    // itself with argv[0], which execv takes as a path, not a name searched in PATH. The strings
    // are taken by value and non-const because execv wants char*. If execv fails the child leaves
    // with _exit(127), so the parent's wait() reports 127 instead of the child running the rest of
    // the test.
    explicit Process(std::vector<std::string> args) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // A child not yet reaped by wait() gets SIGKILL and a blocking waitpid, so a failed ASSERT or
    // a wait() that timed out with -1 still leaves no process behind.
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Sends SIGTERM and returns the exit status (-1 when it did not end within 10 s).
    int terminate() {
        kill(pid_, SIGTERM);
        return wait();
    }
    // Waits for the exit status (-1 when it did not end within `seconds`).
    int wait(int seconds = 10) {
        // Polls with WNOHANG every 10 ms, so `seconds` * 100 rounds make the timeout; the default
        // 10 gives 1000 rounds. A normal exit returns its exit code; a death by signal returns 128
        // plus the signal number, e.g. 137 after SIGKILL (9), so a signal never looks like exit 0.
        for (int i = 0; i < seconds * 100; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // Marks the child reaped so the destructor neither kills it nor waits again.
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Reads the whole file into a string; a missing file gives an empty string, so the find() checks
// that use it fail instead of crashing.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits (up to 10 s) for the port file and returns the TCP port.
int waitForPort(const std::string& file) {
    // The program is started with --port 0 and writes the port it got into this file; 1000 rounds
    // of 10 ms give the 10 s. An absent, empty or incomplete file reads as no positive number and
    // is retried; 0 means the port never appeared.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream f(file);
        int tcp = 0;
        if (f >> tcp && tcp > 0) return tcp;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// One routing activation and one ReadDataByIdentifier; returns the UDS answer as hex.
std::string readDid(int port, uint8_t hi, uint8_t lo) {
    // If connect fails or no complete answer arrives in time, the returned string is empty.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Both messages carry 7 in their big-endian length field (bytes 4 to 7), matching the 7
        // bytes after the 8-byte header; the last two bytes of dm are the identifier asked for, hi
        // then lo.
        const uint8_t ra[] = {0x02, 0xFD, 0x00, 0x05, 0, 0, 0, 7, 0x0E, 0x80, 0, 0, 0, 0, 0};
        const uint8_t dm[] = {0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 7, 0x0E, 0x80, 0x10, 0x14, 0x22, hi, lo};
        // Both are sent back to back without waiting for the routing response; the parsing below
        // counts on the replies arriving in the order listed next.
        send(fd, ra, sizeof ra, 0);
        send(fd, dm, sizeof dm, 0);
        // routing response (17 bytes), ack (8 + 8 bytes), answer
        std::vector<uint8_t> buf;
        uint8_t tmp[512];
        // Up to 100 polls of 100 ms each, about 10 s; a timed-out or failed poll just tries again,
        // while an orderly close (recv returns 0) or a recv error ends the loop.
        for (int i = 0; i < 100; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.insert(buf.end(), tmp, tmp + n);
            // The answer is taken to start at byte 33, right after the 17-byte routing response
            // and the two 8-byte acks; 12 of its bytes must be there before its length field and
            // the 4 bytes after its header can be read.
            if (buf.size() >= 17 + 16 + 12) {
                const size_t at = 17 + 16;
                // Big-endian payload length of the answer, so the answer ends at at + 8 + len.
                const uint32_t len = uint32_t(buf[at + 4]) << 24 | uint32_t(buf[at + 5]) << 16 | uint32_t(buf[at + 6]) << 8 | buf[at + 7];
                if (buf.size() >= at + 8 + len) {
                    static const char* d = "0123456789ABCDEF";
                    // Hex-encodes the payload after its first 4 bytes. Example: for the refusal
                    // 7F2222 the length field is 7, the message ends at 33 + 8 + 7 = 48 and bytes
                    // 45 to 47 give "7F2222".
                    for (size_t k = at + 12; k < at + 8 + len; ++k) {
                        out += d[buf[k] >> 4];
                        out += d[buf[k] & 15];
                    }
                    break;
                }
            }
        }
    }
    close(fd);
    return out;
}

}  // namespace

TEST(SimEcusimProgram, ServesReportsAndKeepsItsState) {
    simtest::TempDir dir;
    const std::string bin = KESTRUM_BINARY_DIR "/sim/kestrum_ecusim";
    const std::string ports = dir.path() + "/ports", report = dir.path() + "/report.json", state = dir.path() + "/state";
    {
        // The simulator lives only inside this block, and terminate() waits for its exit, so
        // report and state file are complete when read below. --refuse makes it answer request
        // 22F18C with the refusal expected on the second readDid.
        Process p({bin, "--port", "0", "--port_file", ports, "--report", report, "--state_file", state, "--sw_version",
                   "0330", "--refuse", "22F18C:22"});
        const int port = waitForPort(ports);
        ASSERT_GT(port, 0);
        // Answered from --sw_version; the second run below expects this same answer without being
        // given the option.
        EXPECT_EQ(readDid(port, 0xF1, 0x89), "62F18930333330");
        EXPECT_EQ(readDid(port, 0xF1, 0x8C), "7F2222");  // the injected refusal
        EXPECT_EQ(readDid(port, 0x12, 0x34), "7F2231");  // the ECU's own: it has no such identification
        // SIGTERM must end the simulator with exit code 0, not by the signal, which wait() would
        // return as 128 + 15.
        EXPECT_EQ(p.terminate(), 0);
    }
    const std::string json = slurp(report);
    // Streaming json prints the whole report when a check fails.
    EXPECT_NE(json.find("\"request\": \"22F189\""), std::string::npos) << json;
    // Injected faults and the ECU's own refusals are reported apart from the tester's violations.
    EXPECT_NE(json.find("\"request\": \"22F18C\", \"answer\": \"7F2222\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ecu_refusals\": [\n    {"), std::string::npos) << json;
    EXPECT_NE(json.find("\"request\": \"221234\", \"nrc\": \"31\""), std::string::npos) << json;
    // An empty violations list: the tester made no mistakes even though two of its requests were
    // refused.
    EXPECT_NE(json.find("\"violations\": [\n  ]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"software_version\": \"0330\""), std::string::npos);
    // The state file keeps the version as a key=value line, which the second run reads back.
    EXPECT_NE(slurp(state).find("software_version=0330"), std::string::npos);

    // A second run takes the software version from the state file, not from its default.
    unlink(ports.c_str());
    // No --sw_version and no --report this time; the port file was removed just before, so
    // waitForPort cannot return the first run's closed port.
    Process p({bin, "--port", "0", "--port_file", ports, "--state_file", state});
    const int port = waitForPort(ports);
    ASSERT_GT(port, 0);
    EXPECT_EQ(readDid(port, 0xF1, 0x89), "62F18930333330");
    EXPECT_EQ(p.terminate(), 0);
}

TEST(SimEcusimProgram, RejectsBadOptions) {
    const std::string bin = KESTRUM_BINARY_DIR "/sim/kestrum_ecusim";
    // Every option value here is malformed; the simulator must exit with code 2 within wait()'s 10
    // s. Each vector has three entries, so args[1] and args[2] in the failure message exist.
    for (std::vector<std::string> args : {std::vector<std::string>{bin, "--sa2_program", "XYZ"},
                                          std::vector<std::string>{bin, "--ram_region", "12"},
                                          std::vector<std::string>{bin, "--block_versions", "12345"},
                                          std::vector<std::string>{bin, "--package", "/nonexistent.pdx"},
                                          std::vector<std::string>{bin, "--refuse", "22F187"},
                                          std::vector<std::string>{bin, "--refuse", "2G:31"},
                                          std::vector<std::string>{bin, "--refuse", "22:31@0"},
                                          std::vector<std::string>{bin, "--refuse", "22:78"}}) {
        Process p(args);
        EXPECT_EQ(p.wait(), 2) << args[1] << " " << args[2];
    }
}

TEST(SimEcusimProgram, FlasherParsesTheGeneratedPackage) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* pattern;
    } cases[] = {
        {"default package", {}, "FL_.*"},
        {"series key variant, signature-only check memory", {"--key_type", "1", "--vw80126_version", "2.0.0"}, "FL_.*_S.odx-f"},
    };
    // For each case pkggen writes a package into a fresh temp dir, then the flasher only checks
    // the ODX file matching the pattern in that package; success needs exit 0, the "Test File
    // okay" line and no line containing "[ERR".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simtest::TempDir dir;
        std::vector<std::string> gen{KESTRUM_BINARY_DIR "/sim/kestrum_pkggen", "-o", dir.path() + "/datflash"};
        gen.insert(gen.end(), c.options.begin(), c.options.end());
        Process g(gen);
        // ASSERT leaves the whole test, so a failed generation also skips the remaining cases.
        ASSERT_EQ(g.wait(), 0);
        Process f({KESTRUM_BINARY_DIR "/kestrum_flasher", "--test_odx_file", c.pattern, "--datflash_path", dir.path() + "/datflash",
                   "--logfile", dir.path() + "/flasher.log"});
        EXPECT_EQ(f.wait(), 0) << slurp(dir.path() + "/flasher.log");
        const std::string log = slurp(dir.path() + "/flasher.log");
        EXPECT_NE(log.find("FLASH: Test File okay"), std::string::npos);
        EXPECT_EQ(log.find("[ERR"), std::string::npos) << log;
    }
}

// The real flasher against kestrum_ecusim over DoIP on loopback: an interrupted flash leaves
// the ECU inconsistent, the next flash repairs it, the one after finds the software current.
// Cyclic functional tester present runs beside the downloads.
TEST(SimEcusimProgram, FlasherFlashesTheSimulatorOverDoip) {
    simtest::TempDir dir;
    const std::string df = dir.path() + "/datflash", ports = dir.path() + "/ports", report = dir.path() + "/report.json";
    Process g({KESTRUM_BINARY_DIR "/sim/kestrum_pkggen", "-o", df, "--inline_size", "20000", "--extern_size", "30000"});
    ASSERT_EQ(g.wait(), 0);
    // --drop_after_transfer_data 4 makes the simulator drop the connection after the fourth
    // TransferData, which cuts off the first flash; the report must mention the drop afterwards.
    Process sim({KESTRUM_BINARY_DIR "/sim/kestrum_ecusim", "--port", "0", "--port_file", ports, "--report", report,
                 "--drop_after_transfer_data", "4", "--update_progress_polls", "1"});
    const int port = waitForPort(ports);
    ASSERT_GT(port, 0);
    // Runs one flasher with a 90 s limit and returns its exit code (-1 on timeout, after which the
    // destructor kills it) with its log; the printed duration helps tell a slow run from a hang.
    auto flash = [&](int n) {
        const std::string log = dir.path() + "/flash" + std::to_string(n) + ".log";
        Process f({KESTRUM_BINARY_DIR "/kestrum_flasher", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
                   std::to_string(port), "--datflash_path", df, "--tester_serial_number", "KSTEST", "--connect_loop", "3",
                   "--logfile", log});
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = f.wait(90);
        std::printf("flash %d: exit %d after %lld ms\n", n, rc,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
        return std::make_pair(rc, slurp(log));
    };
    const auto first = flash(1);
    // The first flash is cut off, so any nonzero exit is accepted.
    EXPECT_NE(first.first, 0) << first.second;
    const auto second = flash(2);
    EXPECT_EQ(second.first, 0) << second.second;
    const auto third = flash(3);
    // The third flash finds the software current and must exit with 1, not 0.
    EXPECT_EQ(third.first, 1) << third.second;
    EXPECT_EQ(sim.terminate(), 0);
    const std::string json = slurp(report);
    EXPECT_NE(json.find("connection dropped after TransferData 4"), std::string::npos);
    EXPECT_NE(json.find("reset after incomplete programming: software inconsistent"), std::string::npos);
    // On failure only the last 600 characters of the report are printed, where the final ECU state
    // is.
    EXPECT_NE(json.find("\"software_version\": \"0221\", \"consistent\": true"), std::string::npos) << json.substr(json.size() - 600);
}

// Partial flash: the ECU already holds block 0 in the package's version, so only block 1 is
// erased and downloaded; afterwards the ECU reports the package's software version.
TEST(SimEcusimProgram, FlasherProgramsOnlyTheOutdatedBlock) {
    simtest::TempDir dir;
    const std::string df = dir.path() + "/datflash", ports = dir.path() + "/ports", report = dir.path() + "/report.json";
    // The package's two blocks carry versions 0002 and 0003.
    Process g({KESTRUM_BINARY_DIR "/sim/kestrum_pkggen", "-o", df, "--block_versions", "0002", "0003"});
    ASSERT_EQ(g.wait(), 0);
    // The simulated ECU starts with both blocks at 0002, so only block 1 differs from the package.
    Process sim({KESTRUM_BINARY_DIR "/sim/kestrum_ecusim", "--port", "0", "--port_file", ports, "--report", report,
                 "--block_versions", "0002", "0002", "--update_progress_polls", "0"});
    const int port = waitForPort(ports);
    ASSERT_GT(port, 0);
    const std::string log = dir.path() + "/flash.log";
    Process f({KESTRUM_BINARY_DIR "/kestrum_flasher", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
               std::to_string(port), "--datflash_path", df, "--tester_serial_number", "KSTEST", "--connect_loop", "3",
               "--logfile", log});
    EXPECT_EQ(f.wait(90), 0) << slurp(log);
    EXPECT_EQ(sim.terminate(), 0);
    const std::string json = slurp(report);
    // Exactly one erase entry, block 1's region; block 0 is not erased.
    EXPECT_NE(json.find("\"erased\": [{\"address\": \"0x00090000\", \"size\": 65536}]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"software_version\": \"0221\", \"consistent\": true, \"blocks\": [{\"version\": \"0002\""),
              std::string::npos);
    // Block 1 now holds the package's version.
    EXPECT_NE(json.find("{\"version\": \"0003\", \"state\": 0"), std::string::npos);
    EXPECT_NE(json.find("\"violations\": [\n  ]"), std::string::npos);
}
