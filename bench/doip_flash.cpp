// DoIP download of a 64 MiB data file against kestrum_ecusim on loopback: the flasher's whole
// request path (UDS transfer routine, DoIP interface with acknowledgement wait, read thread,
// answer queues, tester present running) beside its floor, a minimal DoIP client on one blocking
// socket, both measured in the same run against the same simulator, at the simulator's default
// block length (4095) and at 65535. Prints the time ratios, the context switches per request
// (getrusage over the transfer) and the system calls per request (strace attached for the
// transfer of a shorter file, when strace is installed). Then runs kestrum_flasher itself on
// generated packages with a 16 MiB and a 256 MiB data file and prints its peak RSS.
//
// Usage: bench_doip_flash [--no-rss] [--runs N]  (medians of N runs, default 5; the programs are
// looked up in the build tree;
// BENCH_SYSCALL_TABLE=1 prints strace's table of the counted system calls on stderr)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/flasher_download.h"
#include "bench/median.h"
#include "doip/wire/doip_wire.h"
#include "flasher/cfg.h"
#include "logging/log.h"
#include "sim/sa2.h"
#include "bench/run_measured.h"
#include "tests/support/child_process.h"
#include "uds/uds.h"

namespace {

constexpr uint16_t kTester = 0x0E80;
constexpr uint16_t kEcu = 0x1014;
constexpr uint32_t kBytes = 64u << 20;
constexpr uint32_t kTracedBytes = 8u << 20;

std::string g_bin;  // build tree

// ---------------------------------------------------------------------------------------------
// The floor: a minimal DoIP client. Connect, routing activation, then each UDS request is one
// write and its acknowledgement and answer are read with blocking reads (header, payload).

class MinimalClient {
public:
    ~MinimalClient() {
        if (fd >= 0) close(fd);
    }
    bool connectTo(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const auto ra = doip::BuildRoutingActivationRequest(kTester, doip::kDefaultVersion);
        return writeAll(ra.data(), ra.size()) && readMessage() == doip::kRoutingActivationResponse;
    }
    // `frame` holds 12 free bytes, then the UDS request of `n` bytes; true on a positive answer.
    bool request(uint8_t* frame, size_t n) {
        const uint8_t header[12] = {doip::kDefaultVersion, static_cast<uint8_t>(~doip::kDefaultVersion), 0x80, 0x01,
                                    static_cast<uint8_t>((n + 4) >> 24), static_cast<uint8_t>((n + 4) >> 16),
                                    static_cast<uint8_t>((n + 4) >> 8), static_cast<uint8_t>(n + 4),
                                    kTester >> 8, kTester & 0xFF, kEcu >> 8, kEcu & 0xFF};
        std::memcpy(frame, header, sizeof header);
        if (!writeAll(frame, n + 12)) return false;
        if (readMessage() != doip::kDiagnosticMessagePositiveAck) return false;
        return readMessage() == doip::kDiagnosticMessage && payload.size() > 4 && payload[4] == (frame[12] | 0x40);
    }
    std::vector<uint8_t> payload;

private:
    bool writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool readAll(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int readMessage() {
        uint8_t h[8];
        if (!readAll(h, 8)) return -1;
        payload.resize((uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7]);
        if (!readAll(payload.data(), payload.size())) return -1;
        return (h[2] << 8) | h[3];
    }
    int fd = -1;
};

// ---------------------------------------------------------------------------------------------
// What one measured transfer cost.

struct Figures {
    bool ok = false;
    double seconds = 0;
    double switchesPerRequest = 0;
    double voluntaryPerRequest = 0;  // of which the program itself gave up the processor
    double syscallsPerRequest = -1;  // -1: not counted
};

// Context switches of this process so far: all, and the voluntary ones (waits); the others
// are the scheduler's, and depend on what else the machine runs.
std::pair<long, long> ContextSwitches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_nvcsw + ru.ru_nivcsw, ru.ru_nvcsw};
}

uint32_t Requests(uint32_t bytes, uint32_t maxBlockLength) {
    return (bytes + maxBlockLength - 3) / (maxBlockLength - 2) + 2;  // TransferData, RequestDownload, Exit
}

// strace attached to this process (all its threads) for the duration of one section.
class SyscallCounter {
public:
    static bool available() { return access("/usr/bin/strace", X_OK) == 0; }
    void start() {
        out = std::filesystem::temp_directory_path() / ("kestrum_bench_strace_" + std::to_string(getpid()));
        pid = fork();
        if (pid == 0) {
            const std::string self = std::to_string(getppid());
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/bin/strace", "strace", "-f", "-c", "-qq", "-o", out.c_str(), "-p", self.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Attached once every thread of this process names a tracer.
        testsupport::waitUntil([] { return allTraced(); }, std::chrono::seconds(10));
    }
    // Total number of system calls seen since start.
    long stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        long total = -1;
        // BENCH_SYSCALL_TABLE=1 in the environment: strace's table per system call on stderr.
        if (std::getenv("BENCH_SYSCALL_TABLE") != nullptr) std::fprintf(stderr, "%s\n", testsupport::readFile(out).c_str());
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string s; words >> s;) w.push_back(s);
            if (w.size() >= 5 && w.back() == "total") total = std::stol(w[3]);
        }
        std::remove(out.c_str());
        return total;
    }

private:
    static bool allTraced() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream status(task.path() / "status");
            bool traced = false;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) != 0;
            if (!traced) return false;
        }
        return true;
    }
    pid_t pid = -1;
    std::string out;
};

// Times `transfer`, counting context switches; with `traced`, counts system calls instead.
Figures Measure(uint32_t requests, bool traced, const std::function<bool()>& transfer) {
    Figures f;
    SyscallCounter counter;
    if (traced) counter.start();
    const auto cs0 = ContextSwitches();
    const auto t0 = std::chrono::steady_clock::now();
    f.ok = transfer();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto cs1 = ContextSwitches();
    f.switchesPerRequest = static_cast<double>(cs1.first - cs0.first) / requests;
    f.voluntaryPerRequest = static_cast<double>(cs1.second - cs0.second) / requests;
    if (traced) f.syscallsPerRequest = static_cast<double>(counter.stop()) / requests;
    return f;
}

// ---------------------------------------------------------------------------------------------
// The two clients against a simulator on `port`: programming session, security access, then
// the measured RequestDownload / TransferData... / RequestTransferExit of the file.

Figures MinimalDownload(uint16_t port, const std::string& path, uint32_t bytes, uint32_t maxBlockLength, bool traced) {
    MinimalClient c;
    if (!c.connectTo(port)) return {};
    std::vector<uint8_t> frame(12 + 0x10000);
    uint8_t* uds = frame.data() + 12;
    auto send = [&](std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), uds);
        return c.request(frame.data(), bytes.size());
    };
    if (!send({0x10, 0x02}) || !send({0x27, 0x11}) || c.payload.size() < 10) return {};
    const uint32_t seed = (uint32_t(c.payload[6]) << 24) | (uint32_t(c.payload[7]) << 16) |
                          (uint32_t(c.payload[8]) << 8) | c.payload[9];
    const uint32_t key = ecusim::sa2Compute(seed, ecusim::defaultSa2Program()).key;
    if (!send({0x27, 0x12, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)})) return {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    Figures f = Measure(Requests(bytes, maxBlockLength), traced, [&] {
        if (!send({0x34, 0x00, 0x44, 0x80, 0x00, 0x00, 0x00, uint8_t(bytes >> 24), uint8_t(bytes >> 16),
                   uint8_t(bytes >> 8), uint8_t(bytes)}))
            return false;
        const uint32_t block = maxBlockLength - 2;
        uint8_t counter = 1;
        for (uint32_t off = 0; off < bytes; off += block, ++counter) {
            const uint32_t n = bytes - off < block ? bytes - off : block;
            uds[0] = 0x36;
            uds[1] = counter;
            if (read(fd, uds + 2, n) != static_cast<ssize_t>(n) || !c.request(frame.data(), n + 2)) return false;
        }
        return send({0x37});
    });
    close(fd);
    return f;
}

Figures FlasherDownload(uint16_t port, const std::string& path, uint32_t bytes, uint32_t maxBlockLength, bool traced) {
    Figures f;
    bench::FlasherDownload({"bench_doip_flash", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
                            std::to_string(port), "--logfile", "/dev/null"},
                           path, bytes,
                           [&](const std::function<bool()>& transfer) {
                               f = Measure(Requests(bytes, maxBlockLength), traced, transfer);
                           });
    return f;
}

// ---------------------------------------------------------------------------------------------
// Child programs.

// The simulator on free loopback ports; its TCP port, 0 when it did not come up.
uint16_t StartEcu(std::unique_ptr<testsupport::ChildProcess>& ecu, const std::string& dir,
                  std::vector<std::string> extra) {
    const std::string ports = dir + "/ports";
    std::remove(ports.c_str());
    std::vector<std::string> args{g_bin + "/sim/kestrum_ecusim", "--ip", "127.0.0.1", "--port", "0", "--udp_port", "0",
                                  "--port_file", ports};
    args.insert(args.end(), extra.begin(), extra.end());
    ecu = std::make_unique<testsupport::ChildProcess>(args, dir + "/ecusim.out", dir + "/ecusim.err");
    unsigned port = 0;
    testsupport::waitUntil([&] { return static_cast<bool>(std::ifstream(ports) >> port); }, std::chrono::seconds(20));
    return static_cast<uint16_t>(port);
}

using bench::RunMeasured;

// kestrum_flasher on a generated package whose data file has `bytes`: exit code and peak RSS.
int FlasherRun(const std::string& dir, uint32_t bytes, long* maxRssKiB, double* seconds) {
    const std::string root = dir + "/datflash" + std::to_string(bytes);
    std::filesystem::remove_all(root);
    if (RunMeasured({g_bin + "/sim/kestrum_pkggen", "-o", root, "--extern_size", std::to_string(bytes)},
                    dir + "/pkggen.out", nullptr) != 0)
        return -1;
    std::string package;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.path().extension() == ".pdx") package = e.path();
    std::unique_ptr<testsupport::ChildProcess> ecu;
    const uint16_t port = StartEcu(ecu, dir, {"--package", package, "--state_file", dir + "/ecu.state"});
    std::remove((dir + "/ecu.state").c_str());
    if (port == 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = RunMeasured({g_bin + "/kestrum_flasher", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
                                std::to_string(port), "--datflash_path", root, "--tester_serial_number", "KSBNCH",
                                "--connect_loop", "5", "--logfile", dir + "/flash.log"},
                               dir + "/flasher.out", maxRssKiB);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove_all(root);
    return rc;
}

// Median time and median context switches of the runs; ok only when all were.
Figures Median(std::vector<Figures> runs) {
    Figures m;
    m.ok = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.ok; });
    m.seconds = bench::MedianOf(runs, &Figures::seconds);
    m.switchesPerRequest = bench::MedianOf(runs, &Figures::switchesPerRequest);
    m.voluntaryPerRequest = bench::MedianOf(runs, &Figures::voluntaryPerRequest);
    return m;
}

void PrintRow(const char* name, const Figures& f, const Figures& traced, uint32_t bytes) {
    std::printf("    %-8s %-6s %7.3f s %8.1f MiB/s  %6.2f context switches/request (%.2f voluntary)", name,
                f.ok ? "ok" : "FAILED", f.seconds, bytes / 1048576.0 / f.seconds, f.switchesPerRequest,
                f.voluntaryPerRequest);
    if (traced.syscallsPerRequest >= 0)
        std::printf("  %6.2f system calls/request%s", traced.syscallsPerRequest, traced.ok ? "" : " (FAILED)");
    else
        std::printf("  system calls: n/a (no strace)");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool rss = true;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-rss") rss = false;
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    g_bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    testsupport::TempDir tmp;
    const std::string dir = tmp.path();
    const std::string data = dir + "/data.bin";
    const std::string traced = dir + "/traced.bin";
    {
        std::vector<uint8_t> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
        std::ofstream out(data, std::ios::binary), small(traced, std::ios::binary);
        for (uint32_t i = 0; i < kBytes / chunk.size(); ++i) {
            out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            if (i < kTracedBytes / chunk.size()) small.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        }
    }
    const bool strace = SyscallCounter::available();
    bool allOk = true;

    std::printf("DoIP download of a 64 MiB data file from kestrum_ecusim on loopback (flasher / minimal client,"
                " medians of %d runs)\n", runs);
    for (uint32_t maxBlock : {4095u, 65535u}) {
        std::unique_ptr<testsupport::ChildProcess> ecu;
        const uint16_t port = StartEcu(ecu, dir, {"--allow_programming_from_default", "--ram_region", "0x80000000:0x10000000",
                                                  "--max_block_length", std::to_string(maxBlock)});
        if (port == 0) {
            std::printf("  kestrum_ecusim did not start (built? %s)\n", g_bin.c_str());
            return 1;
        }
        // Alternating runs, medians: the machine's other work spreads over both clients alike.
        std::vector<Figures> flasherRuns, minimalRuns;
        for (int run = 0; run < runs; ++run) {
            flasherRuns.push_back(FlasherDownload(port, data, kBytes, maxBlock, false));
            minimalRuns.push_back(MinimalDownload(port, data, kBytes, maxBlock, false));
        }
        const Figures flasher = Median(flasherRuns);
        const Figures minimal = Median(minimalRuns);
        Figures flasherTraced, minimalTraced;
        if (strace) {
            flasherTraced = FlasherDownload(port, traced, kTracedBytes, maxBlock, true);
            minimalTraced = MinimalDownload(port, traced, kTracedBytes, maxBlock, true);
        }
        ecu->signal(SIGTERM);
        ecu->wait(std::chrono::seconds(20));
        const double target = maxBlock == 4095 ? 1.25 : 1.1;
        std::printf("  maxNumberOfBlockLength %u (%u requests)\n", maxBlock, Requests(kBytes, maxBlock));
        PrintRow("flasher", flasher, flasherTraced, kBytes);
        PrintRow("minimal", minimal, minimalTraced, kBytes);
        std::printf("    ratio flasher/minimal: %.2fx (target <= %.2fx)\n", flasher.seconds / minimal.seconds, target);
        allOk = allOk && flasher.ok && minimal.ok && (!strace || (flasherTraced.ok && minimalTraced.ok));
    }
    std::printf("  targets: <= 10 system calls and <= 4 context switches per request (flasher)%s\n",
                strace ? ", system calls counted by strace over an 8 MiB download" : "");

    if (rss) {
        std::printf("kestrum_flasher on a generated package (file-based data block), whole run\n");
        for (uint32_t mib : {16u, 256u}) {
            long kib = 0;
            double seconds = 0;
            const int rc = FlasherRun(dir, mib << 20, &kib, &seconds);
            std::printf("  %3u MiB data file: exit %d, %6.2f s, peak RSS %6.1f MiB\n", mib, rc, seconds, kib / 1024.0);
            allOk = allOk && rc == 0;
        }
    }
    LOG_vClose();
    return allOk ? 0 : 1;
}
