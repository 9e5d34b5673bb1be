// DoIP over TLS beside plain DoIP against kestrum_ecusim on loopback: the flasher's download of a
// 64 MiB data file (its whole request path in this process, as bench_doip_flash measures it) at
// maxNumberOfBlockLength 4095 and 65535, plain and over TLS (the suite OpenSSL and the ECU
// agree on, TLS 1.3), with the wall time and the CPU seconds per MiB of the flasher (this
// process) and of the simulated ECU; then the time to open a channel (TCP connect, handshake,
// routing activation): plain, TLS with a full handshake, TLS resumed.
//
// Usage: bench_doip_tls [--runs N]  (medians of N runs, default 3). The certificates are made
// by scripts/tls_test_certs.sh in a temporary directory.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "doip/doipif.h"
#include "doip/wire/doip_channel.h"
#include "bench/flasher_download.h"
#include "bench/median.h"
#include "logging/log.h"
#include "sockets/tls.h"
#include "tests/support/child_process.h"

namespace {

// The size of the generated data file and the amount every Download transfers; PrintRow divides it
// by 1048576, so each rate and per-MiB figure is over 64 MiB.
constexpr uint32_t kBytes = 64u << 20;
// Each OpenMs opens and closes this many channels; with 20 times, the median taken is the sorted
// element at index 10.
constexpr int kOpens = 20;

// The build tree: two levels up from this executable, where sim/kestrum_ecusim is looked up.
std::string g_bin;
// Directory that tls_test_certs.sh fills with ca.pem, ecu.pem and ecu.key; it must be set before
// any Download or OpenMs reads it.
std::string g_certs;
// Every TLS Download overwrites this, so the "TLS:" line shows what the last TLS run of that block
// length negotiated.
std::string g_suite;  // what the last TLS download negotiated

// User plus system CPU seconds of the whole process, all threads included; Download takes its
// difference across the transfer.
double CpuSelf() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of another process so far (utime + stime of /proc/<pid>/stat).
double CpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so fields are counted after the last
    // ')'; skipping ") " starts at the state field (field 3), which makes f[11] and f[12] fields
    // 14 and 15, utime and stime in clock ticks. An unreadable or short file yields 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s && f.size() < 13;) f.push_back(s);
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One run's wall time and the CPU seconds of each side, all taken over the transfer alone; ok
// stays false if the callback never runs.
struct Figures {
    bool ok = false;
    double seconds = 0;
    double flasherCpu = 0;
    double ecuCpu = 0;
};

// The flasher's download of the file, with the CPU time of both sides.
Figures Download(uint16_t port, uint16_t tlsPort, bool tls, const std::string& path, pid_t ecu) {
    // A command line as CFG would parse it, with the program name first; TLS adds the TLS port and
    // the CA while the plain target port stays.
    std::vector<std::string> args = {"bench_doip_tls", "--use_eth", "--target_ip", "127.0.0.1", "--target_port",
                                     std::to_string(port), "--logfile", "/dev/null"};
    if (tls) {
        for (const std::string& a : {std::string("--tls"), std::string("on"), std::string("--tls_port"), std::to_string(tlsPort),
                                     std::string("--tls_ca"), g_certs + "/ca.pem"})
            args.push_back(a);
    }
    Figures f;
    // Only the call to transfer is timed and CPU-counted; whatever FlasherDownload does before
    // invoking this callback falls outside the figures.
    bench::FlasherDownload(args, path, kBytes, [&](const std::function<bool()>& transfer) {
        const double cpu0 = CpuSelf(), ecu0 = CpuOf(ecu);
        const auto t0 = std::chrono::steady_clock::now();
        f.ok = transfer();
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        f.flasherCpu = CpuSelf() - cpu0;
        f.ecuCpu = CpuOf(ecu) - ecu0;
        if (tls) {
            // Read inside the callback, while the channel of this download is still open; "none"
            // when TLS was not used.
            const DOIPIF_tstTlsInfo info = DOIPIF_stTlsInfo();
            g_suite = info.used ? info.version + " " + info.cipherSuite : "none";
        }
    });
    return f;
}

// ok only when every run was ok; each field's median is taken on its own, so the figures can come
// from different runs.
Figures Median(std::vector<Figures> runs) {
    Figures m;
    m.ok = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.ok; });
    m.seconds = bench::MedianOf(runs, &Figures::seconds);
    m.flasherCpu = bench::MedianOf(runs, &Figures::flasherCpu);
    m.ecuCpu = bench::MedianOf(runs, &Figures::ecuCpu);
    return m;
}

// Per-MiB CPU divides by 64: for example 3.2 s of flasher CPU prints 0.0500 s/MiB.
void PrintRow(const char* name, const Figures& f) {
    const double mib = kBytes / 1048576.0;
    std::printf("    %-6s %-6s %7.3f s %8.1f MiB/s   CPU flasher %7.4f s/MiB   CPU ECU %7.4f s/MiB\n", name,
                f.ok ? "ok" : "FAILED", f.seconds, mib / f.seconds, f.flasherCpu / mib, f.ecuCpu / mib);
}

// Median time in ms of opening a channel (connect, handshake, routing activation) and closing it.
double OpenMs(uint16_t port, uint16_t tlsPort, doip::TlsUse::Mode mode, bool resume, bool& ok) {
    // Failed opens are timed too and still enter the median.
    std::vector<double> times;
    std::shared_ptr<sockets::TlsContext> shared;
    sockets::TlsSettings settings;
    settings.caFile = g_certs + "/ca.pem";
    for (int i = 0; i < kOpens; ++i) {
        doip::TlsUse tls;
        tls.mode = mode;
        tls.port = tlsPort;
        if (mode != doip::TlsUse::Off) {
            std::string error;
            // With resume, one context is created on the first pass and reused, so its session
            // state can resume later handshakes; without it, each open gets a fresh context and a
            // full handshake.
            if (!shared || !resume) shared = sockets::TlsContext::Create(settings, error);
            tls.context = shared;
        }
        doip::DoipChannel channel(0x0E80, nullptr);
        channel.setTls(tls);
        sockets::SocketOptions options;
        options.targetIp = "127.0.0.1";
        options.targetPort = port;
        const auto t0 = std::chrono::steady_clock::now();
        const bool opened = channel.Open(options);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // The first open is always a full handshake, so resumption is only required from the
        // second on.
        if (resume && i > 0 && channel.tlsInfo().resumed == false) ok = false;
        // A TLS 1.3 ticket arrives after the handshake: read it before the next connection.
        if (opened && mode != doip::TlsUse::Off) {
            try {
                // Any exception, such as nothing arriving, is ignored: the read is only there to
                // take in the ticket.
                channel.ReceiveDoip(20);
            } catch (const std::exception&) {
            }
        }
        // ok is shared by reference across the three OpenMs calls, so one failed open marks the
        // whole line FAILED.
        ok = ok && opened;
        channel.Close();
    }
    std::sort(times.begin(), times.end());
    // Upper middle of the sorted times, index 10 for 20 opens.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    g_bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    testsupport::TempDir tmp;
    const std::string dir = tmp.path();
    g_certs = dir + "/certs";
    // KESTRUM_SOURCE_DIR is a string literal joined at compile time; the script's output is
    // discarded and a nonzero exit ends the benchmark with 1.
    if (std::system(("bash " KESTRUM_SOURCE_DIR "/scripts/tls_test_certs.sh " + g_certs + " >/dev/null").c_str()) != 0) {
        std::printf("the certificates could not be made (openssl installed?)\n");
        return 1;
    }
    const std::string data = dir + "/data.bin";
    {
        std::vector<uint8_t> chunk(1 << 20);
        // A 1 MiB chunk of bytes i*7 mod 256, written 64 times to make the data file.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
        std::ofstream out(data, std::ios::binary);
        for (uint32_t i = 0; i < kBytes / chunk.size(); ++i) out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    bool allOk = true;
    std::printf("DoIP download of a 64 MiB data file from kestrum_ecusim on loopback, plain and over TLS"
                " (medians of %d runs)\n", runs);
    for (uint32_t maxBlock : {4095u, 65535u}) {
        const std::string ports = dir + "/ports";
        // Removed first so the wait below cannot read the ports of a previous simulator.
        std::remove(ports.c_str());
        testsupport::ChildProcess ecu({g_bin + "/sim/kestrum_ecusim", "--ip", "127.0.0.1", "--port", "0", "--udp_port", "0",
                                       "--port_file", ports, "--allow_programming_from_default", "--ram_region",
                                       "0x80000000:0x10000000", "--max_block_length", std::to_string(maxBlock),
                                       "--tls_port", "0", "--tls_cert", g_certs + "/ecu.pem", "--tls_key", g_certs + "/ecu.key"},
                                      dir + "/ecusim.out", dir + "/ecusim.err");
        unsigned port = 0, udp = 0, tlsPort = 0;
        // The ports file holds the TCP, UDP and TLS ports in that order; a TLS port still 0 after
        // 20 s counts as the simulator not starting.
        testsupport::waitUntil([&] { return static_cast<bool>(std::ifstream(ports) >> port >> udp >> tlsPort); },
                               std::chrono::seconds(20));
        if (tlsPort == 0) {
            std::printf("  kestrum_ecusim did not start (built? %s)\n", g_bin.c_str());
            return 1;
        }
        std::vector<Figures> plainRuns, tlsRuns;
        // Plain and TLS runs alternate against the same simulator, so load from other work falls
        // on both alike.
        for (int run = 0; run < runs; ++run) {
            plainRuns.push_back(Download(static_cast<uint16_t>(port), static_cast<uint16_t>(tlsPort), false, data, ecu.pid()));
            tlsRuns.push_back(Download(static_cast<uint16_t>(port), static_cast<uint16_t>(tlsPort), true, data, ecu.pid()));
        }
        const Figures plain = Median(plainRuns), tls = Median(tlsRuns);
        std::printf("  maxNumberOfBlockLength %u\n", maxBlock);
        PrintRow("plain", plain);
        PrintRow("TLS", tls);
        std::printf("    TLS: %s\n", g_suite.c_str());
        std::printf("    ratio TLS/plain: time %.2fx (goal <= 1.15x at 4095), CPU flasher %.2fx\n", tls.seconds / plain.seconds,
                    tls.flasherCpu / plain.flasherCpu);
        allOk = allOk && plain.ok && tls.ok;
        // Channel opening is measured once, during the 4095 pass, against that pass's simulator.
        if (maxBlock == 4095) {
            bool ok = true;
            // Plain opening passes TLS port 0 and mode Off, so no context is created.
            const double plainOpen = OpenMs(static_cast<uint16_t>(port), 0, doip::TlsUse::Off, false, ok);
            const double full = OpenMs(static_cast<uint16_t>(port), static_cast<uint16_t>(tlsPort), doip::TlsUse::On, false, ok);
            const double resumed = OpenMs(static_cast<uint16_t>(port), static_cast<uint16_t>(tlsPort), doip::TlsUse::On, true, ok);
            std::printf("  opening a channel (connect, handshake, routing activation), median of %d: plain %.2f ms, "
                        "TLS full handshake %.2f ms, TLS resumed %.2f ms%s\n",
                        kOpens, plainOpen, full, resumed, ok ? "" : " (FAILED)");
            allOk = allOk && ok;
        }
        // The simulator is stopped and waited for before the next block length starts a new one
        // writing the same ports file.
        ecu.signal(SIGTERM);
        ecu.wait(std::chrono::seconds(20));
    }
    LOG_vClose();
    // Nonzero when any download or channel opening failed; the measured ratios do not affect it.
    return allOk ? 0 : 1;
}
