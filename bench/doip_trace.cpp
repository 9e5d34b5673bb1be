// What --trace costs: kestrum_flasher flashes a generated package with a 16 MiB and a 64 MiB
// data file from kestrum_ecusim on loopback, with and without --trace, the runs alternating.
// Prints the medians of the download time (the run report's totals), the whole run's wall time
// and the flasher's peak RSS, and the trace's size: the floor is the run without a trace.
//
// Usage: bench_doip_trace [--runs N]  (default 3; the programs are looked up in the build tree)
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/run_measured.h"
#include "tests/support/child_process.h"

namespace {

// Root of the build tree, two directories above this program's own path. The simulator is looked
// up in its sim folder and the flasher directly in it.
std::string g_bin;

// Figures of one flash. ok stays false unless the flasher exits 0 and its report gives a positive
// download time.
struct Run {
    bool ok = false;
    double downloadSeconds = 0;
    double wallSeconds = 0;
    long maxRssKiB = 0;
    // Size of the trace file; it stays 0 for runs without --trace.
    long long traceBytes = 0;
};

using bench::RunMeasured;

// Returns the whole file as one string. A missing report gives an empty string, so the totals
// match below fails and the run is not ok.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One flash of the package at `root` from a freshly started simulator.
Run Flash(const std::string& dir, const std::string& root, const std::string& package, bool traced) {
    Run r;
    const std::string ports = dir + "/ports";
    // Stale files are removed first. An old port file would let the wait below read the previous
    // simulator's port, and an old state file would carry over what the last flash left in the
    // ECU.
    std::remove(ports.c_str());
    std::remove((dir + "/ecu.state").c_str());
    testsupport::ChildProcess ecu({g_bin + "/sim/kestrum_ecusim", "--ip", "127.0.0.1", "--port", "0", "--udp_port", "0",
                                   "--port_file", ports, "--package", package, "--state_file", dir + "/ecu.state"},
                                  dir + "/ecusim.out", dir + "/ecusim.err");
    unsigned port = 0;
    // With --port 0 the simulator takes a free port and writes it to the port file. The wait polls
    // up to 20 s for a readable number; a port still 0 after that returns a failed run.
    testsupport::waitUntil([&] { return static_cast<bool>(std::ifstream(ports) >> port); }, std::chrono::seconds(20));
    if (port == 0) return r;
    const std::string trace = dir + "/run.pcapng";
    // An older trace is deleted, so the size read below belongs to this run.
    std::remove(trace.c_str());
    std::vector<std::string> args{g_bin + "/kestrum_flasher", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
                                  std::to_string(port), "--datflash_path", root, "--tester_serial_number", "KSBNCH",
                                  "--connect_loop", "5", "--logfile", dir + "/flash.log", "--report", dir + "/run.json"};
    if (traced) args.insert(args.end(), {"--trace", trace});
    // Wall time spans the whole flasher process, start-up and exit included, so it is longer than
    // the report's download time.
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = RunMeasured(args, dir + "/flasher.out", &r.maxRssKiB);
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    const std::string report = ReadAll(dir + "/run.json");
    // Matches only when the totals object starts with "bytes" and then "download_s", spaced
    // exactly like this. The captured number becomes downloadSeconds.
    static const std::regex totals("\"totals\": \\{\"bytes\": [0-9]+, \"download_s\": ([0-9.]+)");
    if (std::regex_search(report, m, totals)) r.downloadSeconds = std::stod(m[1].str());
    std::error_code ec;
    // With the error code passed, file_size returns the all-ones value instead of throwing, so a
    // missing trace shows up as -1 bytes.
    if (traced) r.traceBytes = static_cast<long long>(std::filesystem::file_size(trace, ec));
    r.ok = rc == 0 && r.downloadSeconds > 0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    // The value after the last --runs counts. A non-number gives 0 from atoi, which is raised to
    // 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    g_bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    testsupport::TempDir tmp;
    const std::string dir = tmp.path();
    std::printf("kestrum_flasher with and without --trace, DoIP from kestrum_ecusim on loopback (medians of %d runs)\n",
                runs);
    std::printf("  data file  trace  download       MiB/s   whole run   peak RSS   trace file\n");
    for (uint32_t mib : {16u, 64u}) {
        const std::string root = dir + "/datflash";
        std::filesystem::remove_all(root);
        // Shifting by 20 turns MiB into bytes: 16 gives 16777216 and 64 gives 67108864.
        if (RunMeasured({g_bin + "/sim/kestrum_pkggen", "-o", root, "--extern_size", std::to_string(mib << 20)},
                        dir + "/pkggen.out", nullptr) != 0) {
            std::printf("  kestrum_pkggen failed (built? %s)\n", g_bin.c_str());
            return 1;
        }
        std::string package;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.path().extension() == ".pdx") package = e.path();
        std::vector<Run> plain, traced;
        // Plain and traced flashes alternate within each round, so a change in the machine's load
        // falls on both sets alike.
        for (int i = 0; i < runs; ++i) {
            plain.push_back(Flash(dir, root, package, false));
            traced.push_back(Flash(dir, root, package, true));
        }
        double without = 0;
        for (auto* set : {&plain, &traced}) {
            // Checked before MedianOf, which reorders the vector. Each field's median is taken on
            // its own, so the figures in one row can come from different runs.
            const bool ok = std::all_of(set->begin(), set->end(), [](const Run& r) { return r.ok; });
            const double download = bench::MedianOf(*set, &Run::downloadSeconds);
            // The plain set comes first, so its median download time is known when the traced row
            // prints its difference. For example, 2.0 s plain and 2.1 s traced prints +5.0 %.
            if (set == &plain) without = download;
            std::printf("  %6u MiB  %-5s  %7.3f s  %8.1f  %8.3f s  %6ld KiB", mib, set == &plain ? "no" : "yes", download,
                        mib / download, bench::MedianOf(*set, &Run::wallSeconds), bench::MedianOf(*set, &Run::maxRssKiB));
            if (set == &traced)
                std::printf("   %.1f MiB, download %+.1f %%", bench::MedianOf(*set, &Run::traceBytes) / 1048576.0,
                            (download / without - 1) * 100);
            std::printf("%s\n", ok ? "" : "  FAILED");
        }
        // Frees the data file's disk space before the next size is generated.
        std::filesystem::remove_all(root);
    }
    return 0;
}
