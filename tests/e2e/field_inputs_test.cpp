// What the field sends is taken, end to end against the simulated ECU: "0x" request bytes, a
// zone-indexed link-local address, a longer vehicle announcement, -1 for "off" or "default".
// Output that cannot be written is a failure of the program that lost it. A hook script reads
// the flasher's terminal; one still running when a signal ends the flasher is ended with
// everything it started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/station.h"

namespace {

using e2e::kBin;
using e2e::kFlasher;
using e2e::Station;
using testsupport::readFile;
using testsupport::waitUntil;

const std::string kQuorvel = kBin + "/quorvel";

class FieldInputs : public e2e::ProgramsBuilt {
protected:
    void SetUp() override {
        e2e::ProgramsBuilt::SetUp();
        if (access(kQuorvel.c_str(), X_OK) != 0) GTEST_SKIP() << kQuorvel << " not built";
    }
};

std::vector<std::string> Quorvel(const Station& s, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{kQuorvel, "--source_address", "0x0E80", "--target_address", "0x1014",
                                  "--target_ip", s.ip, "--target_port", std::to_string(s.tcpPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The simulated ECU's UDP port (the second number of its port file).
std::string UdpPort(const Station& s) {
    std::ifstream in(s.dir + "/ports");
    unsigned tcp = 0, udp = 0;
    in >> tcp >> udp;
    return std::to_string(udp);
}

TEST_F(FieldInputs, AcceptedAndWorkingEndToEnd) {
    enum Program { kRequest, kIdentification, kReadIdents };
    const struct {
        const char* name;
        std::vector<std::string> simArgs;
        Program program;  // quorvel's request or vehicle identification, or the flasher's --read_idents
        std::vector<std::string> args;  // added to the program's command line
        std::string input;
        const char* expected;  // on standard output (quorvel) or in the log (flasher)
    } cases[] = {
        {"0x request bytes", {}, kRequest, {}, "0x22 0xF1 0x87\n", "62 F1 87"},
        {"0x and plain bytes mixed", {}, kRequest, {}, "0x22 F1 0X87\n", "62 F1 87"},
        // The identification response carries 8 bytes more than the 41 that are evaluated.
        {"longer vehicle identification response", {"--announcement_extra", "8"}, kIdentification, {}, "",
         "Logical Address: 0x1014"},
        {"tester present -1 (off)", {}, kReadIdents, {"--tester_present_cycletime_msec", "-1"}, "",
         "FLASH: Sending of Tester Presents is disabled"},
        {"p2_server -1 (the client's own)", {}, kReadIdents, {"--p2_server", "-1"}, "",
         "     ***   Read Idents Okay   ***"},
        {"completion time -1", {}, kReadIdents, {"--completion_time_sec", "-1"}, "", "     ***   Read Idents Okay   ***"},
    };
    for (const auto& c : cases) {
        Station station("127.0.0.1", {}, c.simArgs);
        ASSERT_TRUE(station.ready()) << c.name;
        std::vector<std::string> args;
        if (c.program == kRequest) args = Quorvel(station, c.args);
        if (c.program == kIdentification)
            args = {kQuorvel, "--request_vam", "--target_ip", "127.0.0.1", "--target_port", UdpPort(station)};
        if (c.program == kReadIdents) args = station.flasher({"--read_idents"});
        if (c.program != kRequest) args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult run = RunProcess(args, c.input, std::chrono::seconds(120));
        const std::string shown = c.program != kReadIdents ? run.out : readFile(station.log());
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.out << run.err << shown;
        EXPECT_NE(shown.find(c.expected), std::string::npos) << c.name << "\n" << shown << run.err;
    }
}

// fe80::1 on the loopback of a network namespace of the test's own; the ECU listens on
// fe80::1%lo and quorvel reaches it by that zone-indexed address.
TEST_F(FieldInputs, LinkLocalAddressWithZoneIndex) {
    if (access("/usr/bin/unshare", X_OK) != 0 || (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0))
        GTEST_SKIP() << "unshare or ip not installed";
    Station station("127.0.0.1", {}, {}, false);
    std::string package;
    {
        // The package the station generated, as pkggen named it.
        for (const auto& entry : std::filesystem::directory_iterator(station.dir + "/datflash"))
            if (entry.path().extension() == ".pdx") package = entry.path().string();
    }
    ASSERT_FALSE(package.empty());
    // A PID namespace as well: when the shell (its first process) ends, however it ends, the
    // kernel ends the ECU with it. The script ends the ECU by its PID.
    const std::string script =
        "ip link set lo up && ip -6 addr add fe80::1/64 dev lo nodad || exit 77\n"
        "\"$1\" --ip 'fe80::1%lo' --port 0 --udp_port 0 --package \"$3\" --port_file \"$4/ll.ports\" 2>\"$4/ll.err\" &\n"
        "ecu=$!\n"
        "i=0; while [ ! -s \"$4/ll.ports\" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
        "port=$(cut -d' ' -f1 \"$4/ll.ports\")\n"
        "echo '22 F1 87' | \"$2\" --source_address 0x0E80 --target_address 0x1014 --target_ip 'fe80::1%lo' "
        "--target_port \"$port\"\n"
        "rc=$?\n"
        "kill $ecu; wait $ecu\n"
        "exit $rc\n";
    const ProcessResult run =
        RunProcess({"/usr/bin/unshare", "-n", "-p", "-f", "--kill-child", "/bin/sh", "-c", script, "sh", e2e::kEcusim,
                    kQuorvel, package, station.dir},
                   "", std::chrono::seconds(60));
    if (run.exitCode == 77 || run.err.find("unshare failed") != std::string::npos ||
        run.err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "no private network namespace here: " << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err << readFile(station.dir + "/ll.err");
    EXPECT_EQ(run.out.rfind("62 F1 87", 0), 0u) << run.out << run.err;
}

// The program with its standard output on /dev/full or closed: the exit code and standard error.
ProcessResult RunWithStdout(const std::vector<std::string>& args, const std::string& input, bool closed) {
    std::vector<std::string> shell{"/bin/sh", "-c", closed ? "exec \"$@\" >&-" : "exec \"$@\" >/dev/full", "sh"};
    shell.insert(shell.end(), args.begin(), args.end());
    return RunProcess(shell, input, std::chrono::seconds(120));
}

TEST_F(FieldInputs, OutputThatCannotBeWrittenFailsTheProgram) {
    Station station("127.0.0.1", {}, {});
    ASSERT_TRUE(station.ready());
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int exitCode;         // when standard output cannot be written
        std::string line;     // the one line on standard error, up to the reason
    } cases[] = {
        {"quorvel's answer", Quorvel(station), "22 F1 87", 255, "Quorvel: failed: cannot write to standard output: "},
        {"test mode's command list",
         {kFlasher, "--test_odx_file", "FL_.*", "--datflash_path", station.dir + "/datflash"}, "", 4,
         "kestrum_flasher: cannot write the log to standard output: "},
        {"pkggen's paths", {e2e::kPkggen, "-o", station.dir + "/more"}, "", 1,
         "kestrum_pkggen: cannot write to standard output: "},
    };
    for (const auto& c : cases) {
        const ProcessResult plain = RunProcess(c.args, c.input, std::chrono::seconds(120));
        EXPECT_EQ(plain.exitCode, 0) << c.name << "\n" << plain.err;
        for (const bool closed : {false, true}) {
            const ProcessResult run = RunWithStdout(c.args, c.input, closed);
            const std::string reason = closed ? "Bad file descriptor\n" : "No space left on device\n";
            EXPECT_EQ(run.exitCode, c.exitCode) << c.name << (closed ? " closed" : " full") << "\n" << run.err;
            EXPECT_EQ(e2e::Count(run.err, c.line + reason), 1u) << c.name << (closed ? " closed" : " full") << "\n"
                                                                 << run.err;
        }
    }
}

// True while the process exists and is no zombie.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The flasher on a pseudo-terminal of its own, as on a station's console: its connect hook
// reads one line from the terminal and the flash goes on.
TEST_F(FieldInputs, ConnectHookReadsTheTerminal) {
    Station station("127.0.0.1", {}, {});
    ASSERT_TRUE(station.ready());
    const std::string hook = station.dir + "/hook.sh", line = station.dir + "/line";
    {
        std::ofstream script(hook);
        script << "#!/bin/sh\nread x\necho \"$x\" > " << line << "\n";
    }
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    std::vector<std::string> args = station.flasher({"--connect_hook", hook});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session of its own whose controlling terminal is the pseudo-terminal: the flasher
        // leads the terminal's foreground process group.
        setsid();
        const int fd = open(terminal.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        for (int stream = 0; stream < 3; ++stream) dup2(fd, stream);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Typed ahead: the terminal keeps the lines until the hook reads them (one more for each
    // time the connection may have to be restored).
    const std::string typed = "station ready\nstation ready\nstation ready\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // What the flasher writes to the terminal is read, so that it never waits for room.
    int status = 0;
    bool ended = waitUntil([&] {
        pollfd p{master, POLLIN, 0};
        char buffer[4096];
        if (poll(&p, 1, 50) > 0 && read(master, buffer, sizeof buffer) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the terminal hung up
        return waitpid(pid, &status, WNOHANG) == pid;
    }, std::chrono::seconds(180));
    if (!ended) {
        kill(-pid, SIGKILL);  // the flasher's session and process group, hook included
        waitpid(pid, &status, 0);
    }
    close(master);
    ASSERT_TRUE(ended) << readFile(station.log());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readFile(station.log());
    EXPECT_EQ(readFile(line), "station ready\n");
    EXPECT_TRUE(station.allBlocksVerified(station.stopEcu()));
}

TEST_F(FieldInputs, SigtermEndsAConnectHookWithEverythingItStarted) {
    testsupport::TempDir dir;
    const std::string hook = dir.file("hook.sh"), pids = dir.file("pids");
    {
        // The hook and a child of its own, both waiting far longer than the test.
        std::ofstream script(hook);
        script << "#!/bin/sh\necho $$ > " << pids << ".tmp\nsleep 300 &\necho $! >> " << pids << ".tmp\nmv " << pids
               << ".tmp " << pids << "\nwait\n";
    }
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
    const std::string port = std::to_string(FreeTcpPort());
    testsupport::ChildProcess flasher({kFlasher, "--use_eth", "--target_ip", "127.0.0.1", "--target_port", port,
                                       "--datflash_path", dir.path(), "--connect_hook", hook, "--connect_loop", "3",
                                       "--logfile", dir.file("flash.log")},
                                      dir.file("out"), dir.file("err"));
    ASSERT_TRUE(waitUntil([&] { return !readFile(pids).empty(); }, std::chrono::seconds(60))) << readFile(dir.file("flash.log"));
    std::vector<pid_t> hookPids;
    std::istringstream in(readFile(pids));
    for (long pid; in >> pid;) hookPids.push_back(static_cast<pid_t>(pid));
    ASSERT_EQ(hookPids.size(), 2u);
    flasher.signal(SIGTERM);
    ASSERT_TRUE(flasher.wait(std::chrono::seconds(30)));
    EXPECT_EQ(flasher.exitCode(), 15) << readFile(dir.file("flash.log"));
    EXPECT_NE(readFile(dir.file("flash.log")).find("----- Finished -----"), std::string::npos);
    for (pid_t pid : hookPids) {
        EXPECT_TRUE(waitUntil([&] { return !Running(pid); }, std::chrono::seconds(10))) << "hook process " << pid;
        if (Running(pid)) kill(pid, SIGKILL);  // never left behind by the test either
    }
}

}  // namespace
