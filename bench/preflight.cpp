// Prints the time of the pre-flight check of a package (building and checking the whole
// command list before the ECU is touched) next to the time to parse its ODX-F document, for a
// package with a 64 MiB data file and for one with 64 MiB of inline hex data.
// Usage: bench_preflight [MiB, default 64]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "flasher/cfg.h"
#include "logging/log.h"
#include "odx/odx.h"
#include "odx/odx_internal.h"
#include "odx/ofman.h"
#include "sim/pkggen/pkggen.h"

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Figures {
    double parse = 0;
    double preflight = 0;
    bool ok = false;
};

// Times ODX_boOpenOdxFile as the parse and ODX_boPrepareOdxCommandList as the pre-flight, each on
// its own clock. A fresh ODX_vInit and a closing ODX_vDeinit keep the two packages from sharing
// state.
Figures measure(const fs::path& root, const std::string& partNumber) {
    Figures f;
    ODX_vInit();
    OFMAN_vInit();
    // The pattern matches ODX-F files of the part number under Unpacked. The path is taken only
    // when exactly one file matches; otherwise it stays empty and the row reports a failed check.
    const uint16_t n = OFMAN_u16FindFiles((root / "Unpacked").string(), "FL_" + partNumber + "_.*\\.odx-f");
    const std::string path = n == 1 ? OFMAN_strGetODXFilePath(0) : std::string();
    OFMAN_vDeinit();
    static ODX__tsEcuVer record;
    auto start = std::chrono::steady_clock::now();
    const bool opened = !path.empty() && ODX_boOpenOdxFile(path, record);
    f.parse = seconds(start);
    start = std::chrono::steady_clock::now();
    // After an empty path or a failed open, && skips the command list, so the pre-flight time is
    // close to zero.
    f.ok = opened && ODX_boPrepareOdxCommandList();
    f.preflight = seconds(start);
    ODX_vDeinit();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // The argument is not checked; a non-number gives 0 MiB.
    const uint32_t mib = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 64;
    char tmpl[] = "/tmp/kestrum_bench_preflight_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path base = tmpl;
    std::string rootText = base.string();
    const std::string logText = (base / "log.txt").string();
    std::vector<const char*> args{"bench", "--datflash_path", rootText.c_str(), "--logfile", logText.c_str()};
    if (CFG_enInit(static_cast<int>(args.size()), const_cast<char**>(args.data()), "bench") != 0) return 1;
    LOG_SetVerbosity(1);
    // Both packages go into the same folder under different part numbers: one with a data file,
    // one with inline data. Each holds mib << 20 bytes, so 64 gives 67108864.
    for (const bool inlineData : {false, true}) {
        ecusim::pkggen::PackageOptions o;
        o.outDir = base.string();
        o.partNumber = inlineData ? "BENCHINLINE" : "BENCHFILE";
        if (inlineData) {
            o.inlineSize = mib << 20;
        } else {
            o.externSize = mib << 20;
        }
        ecusim::pkggen::generate(o);
    }
    // Both packages are unpacked before any timing, so neither figure includes unpacking.
    ODX_UnpackAllPDX(base.string());
    std::printf("%-34s %10s %14s %10s\n", "package", "parse [s]", "pre-flight [s]", "ratio");
    for (const bool inlineData : {false, true}) {
        const Figures f = measure(base, inlineData ? "BENCHINLINE" : "BENCHFILE");
        char name[64];
        std::snprintf(name, sizeof name, "%u MiB %s", mib, inlineData ? "inline hex data" : "data file");
        // The ratio is pre-flight time divided by parse time: 0.5 means the check took half as
        // long as the parse.
        std::printf("%-34s %10.3f %14.3f %10.3f%s\n", name, f.parse, f.preflight, f.preflight / f.parse,
                    f.ok ? "" : "  (check FAILED)");
    }
    std::printf("(pre-flight of the inline package includes decoding its hex text, which the flash needs anyway)\n");
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
