// Several benches from one station: 1, 4 and 8 kestrum_flasher runs started together, each
// against its own kestrum_ecusim on loopback, all flashing the same package from one datflash
// folder. Prints the wall time of each round (first start to last end) beside the single run's
// (the floor: the same flash with the machine to itself), and per flash the CPU seconds (user +
// system) and peak RSS of the flasher process. The simulators run on the same machine and take
// their share of the CPU; figures only, nothing is asserted.
//
// Usage: bench_parallel_flash [--runs N] [--extern_size BYTES]  (medians of N rounds, default 3;
// the package's data file has BYTES, default 4 MiB; the programs are looked up in the build tree)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process_runner.h"

namespace {

std::string g_bin;  // build tree

struct Round {
    bool ok = true;
    double wallS = 0;
    double cpuS = 0;      // mean per flash
    long maxRssKiB = 0;   // largest of the round
};

// n simulators, then n flashers started together.
Round Flash(const std::string& dir, const std::string& package, const std::string& datflash, int n) {
    Round r;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> ecus;
    std::vector<unsigned> ports;
    for (int i = 0; i < n; ++i) {
        const std::string portFile = dir + "/ports" + std::to_string(i);
        std::remove(portFile.c_str());
        ecus.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{g_bin + "/sim/kestrum_ecusim", "--ip", "127.0.0.1", "--port", "0", "--udp_port", "0",
                                     "--port_file", portFile, "--package", package},
            dir + "/ecusim.out", dir + "/ecusim" + std::to_string(i) + ".err"));
        unsigned port = 0;
        testsupport::waitUntil([&] { return static_cast<bool>(std::ifstream(portFile) >> port); },
                               std::chrono::seconds(20));
        if (port == 0) r.ok = false;
        ports.push_back(port);
    }
    if (!r.ok) return r;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> runs;
    for (int i = 0; i < n; ++i) {
        runs.push_back(SpawnQuiet({g_bin + "/kestrum_flasher", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
                                   std::to_string(ports[static_cast<size_t>(i)]), "--datflash_path", datflash,
                                   "--tester_serial_number", "KSBNCH", "--connect_loop", "5", "--logfile",
                                   dir + "/flash" + std::to_string(i) + ".log"}));
    }
    double cpu = 0;
    for (const pid_t pid : runs) {
        int status = 0;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
        cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        r.maxRssKiB = std::max(r.maxRssKiB, static_cast<long>(ru.ru_maxrss));
    }
    r.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpuS = cpu / n;
    return r;
}

Round Median(std::vector<Round> rounds) {
    Round m;
    m.ok = std::all_of(rounds.begin(), rounds.end(), [](const Round& r) { return r.ok; });
    auto middle = [&](auto field) {
        std::sort(rounds.begin(), rounds.end(), [field](const Round& a, const Round& b) { return a.*field < b.*field; });
        return rounds[rounds.size() / 2].*field;
    };
    m.wallS = middle(&Round::wallS);
    m.cpuS = middle(&Round::cpuS);
    m.maxRssKiB = middle(&Round::maxRssKiB);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string externSize = "4194304";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (a == "--extern_size" && i + 1 < argc) externSize = argv[++i];
    }
    g_bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    testsupport::TempDir tmp;
    const std::string dir = tmp.path();
    const std::string datflash = dir + "/datflash";
    const pid_t gen = SpawnQuiet({g_bin + "/sim/kestrum_pkggen", "-o", datflash, "--extern_size", externSize});
    int status = 0;
    if (gen < 0 || waitpid(gen, &status, 0) != gen || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("bench: kestrum_pkggen failed (build kestrum_pkggen, kestrum_ecusim and kestrum_flasher)\n");
        return 1;
    }
    std::string package;
    for (const auto& e : std::filesystem::recursive_directory_iterator(datflash))
        if (e.path().extension() == ".pdx") package = e.path();
    // One untimed run unpacks the package, so that every timed run finds it unpacked.
    if (!Flash(dir, package, datflash, 1).ok) {
        std::printf("bench: the first flash failed; see %s\n", dir.c_str());
        return 1;
    }
    std::printf("Parallel flashes, one simulator each on loopback, %s-byte data file, median of %d rounds, %ld cores\n",
                externSize.c_str(), runs, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-10s %10s %12s %14s %16s\n", "flashes", "wall s", "x one flash", "CPU s/flash", "peak RSS KiB");
    double one = 0;
    for (const int n : {1, 4, 8}) {
        std::vector<Round> rounds;
        for (int i = 0; i < runs; ++i) rounds.push_back(Flash(dir, package, datflash, n));
        const Round m = Median(rounds);
        if (n == 1) one = m.wallS;
        std::printf("%-10d %10.2f %12.2f %14.3f %16ld%s\n", n, m.wallS, one > 0 ? m.wallS / one : 0.0, m.cpuS,
                    m.maxRssKiB, m.ok ? "" : "  (a flash failed)");
    }
    return 0;
}
