// Times kestrum_flasher --test_odx_file on an ODX-F document with one large inline data
// block against the floor, xmllint --noout --huge on the same file (libxml2's parse alone),
// and prints wall time and peak memory of both. Usage: bench_odx_parse [MiB of hex text, default 64]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Figures of one program run. status stays -1 unless the child exits normally.
struct Figures {
    int status = -1;
    double seconds = 0;
    long peakKiB = 0;
};

// Runs a program with stdout and stderr discarded; wall time and the child's peak RSS.
Figures run(const std::vector<std::string>& args) {
    Figures f;
    std::vector<char*> argv;
    // execvp takes non-const char*, so the arguments are copied and their buffers handed over,
    // ending with the null entry.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The clock starts before fork, so the time includes process creation and exec.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // If /dev/null cannot be opened, the child keeps the parent's stdout and stderr.
        FILE* null = std::fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        // execvp searches PATH, which is how "xmllint" and "sync" are found. If exec fails, the
        // child exits with 127, and that becomes the run's status.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    // wait4 reaps this one child and fills ru with its resource use alone. ru_maxrss is its peak
    // resident set, in KiB on Linux.
    wait4(pid, &status, 0, &ru);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal reports -1.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.peakKiB = ru.ru_maxrss;
    return f;
}

// Writes an ODX-F document with one data block whose inline DATA holds two hex digits per byte. An
// odd hexChars loses its last digit.
void writeDocument(const fs::path& file, size_t hexChars) {
    // The byte count goes into UNCOMPRESSED-SIZE. It is half the hex characters: 64 MiB of text
    // declares 33554432 bytes.
    const size_t bytes = hexChars / 2;
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ODX xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><FLASH ID=\"F\"><SHORT-NAME>F</SHORT-NAME>"
           "<ECU-MEMS><ECU-MEM ID=\"EM\"><SHORT-NAME>EM</SHORT-NAME><MEM><SESSIONS><SESSION ID=\"EM.S\">"
           "<SHORT-NAME>S</SHORT-NAME><SECURITYS><SECURITY><SECURITY-METHOD TYPE=\"A_ASCIISTRING\">SA2"
           "</SECURITY-METHOD><FW-SIGNATURE TYPE=\"A_BYTEFIELD\">81014C</FW-SIGNATURE></SECURITY></SECURITYS>"
           "<DATABLOCK-REFS><DATABLOCK-REF ID-REF=\"DB\"/></DATABLOCK-REFS><SDGS><SDG>"
           "<SD SI=\"ECU-MEM-SPEC-VERSION\">3.0.0</SD><SD SI=\"VW80126-VERSION\">2.0</SD></SDG></SDGS>"
           "</SESSION></SESSIONS><DATABLOCKS><DATABLOCK ID=\"DB\" TYPE=\"FLASH_DATA\"><SHORT-NAME>App</SHORT-NAME>"
           "<FLASHDATA-REF ID-REF=\"FD\"/><SEGMENTS><SEGMENT><SOURCE-START-ADDRESS>00A00000</SOURCE-START-ADDRESS>"
           "<UNCOMPRESSED-SIZE>"
        << bytes
        << "</UNCOMPRESSED-SIZE></SEGMENT></SEGMENTS><OWN-IDENTS><OWN-IDENT ID=\"OI\">"
           "<SHORT-NAME>OI_VWLogicSoftwBlockVersi_App</SHORT-NAME><IDENT-VALUE TYPE=\"A_ASCIISTRING\">0001"
           "</IDENT-VALUE></OWN-IDENT></OWN-IDENTS><SECURITYS><SECURITY><SECURITY-METHOD TYPE=\"A_ASCIISTRING\">"
           "CHECKSUM</SECURITY-METHOD><FW-CHECKSUM TYPE=\"A_BYTEFIELD\">12345678</FW-CHECKSUM></SECURITY>"
           "</SECURITYS></DATABLOCK></DATABLOCKS><FLASHDATAS><FLASHDATA ID=\"FD\" xsi:type=\"INTERN-FLASHDATA\">"
           "<SHORT-NAME>FD</SHORT-NAME><DATAFORMAT SELECTION=\"BINARY\"/><ENCRYPT-COMPRESS-METHOD "
           "TYPE=\"A_BYTEFIELD\">00</ENCRYPT-COMPRESS-METHOD><DATA>";
    std::string chunk;
    static const char digits[] = "0123456789ABCDEF";
    // One MiB of hex digits is built on each call and written repeatedly. i*7 steps through the
    // digits, and i/16 shifts the pattern every 16 characters.
    for (size_t i = 0; i < 1 << 20; ++i) chunk += digits[(i * 7 + i / 16) & 15];
    size_t left = bytes * 2;
    // Written in pieces of at most one MiB: 64 MiB of text takes 64 full writes, and a smaller
    // remainder goes out in the last write.
    while (left > 0) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << "</DATA></FLASHDATA></FLASHDATAS></MEM></ECU-MEM></ECU-MEMS><ECU-MEM-CONNECTORS><ECU-MEM-CONNECTOR "
           "ID=\"C\"><SHORT-NAME>C</SHORT-NAME><ECU-MEM-REF ID-REF=\"EM\"/><SESSION-DESCS><SESSION-DESC "
           "DIRECTION=\"DOWNLOAD\"><SHORT-NAME>SD</SHORT-NAME><SESSION-SNREF SHORT-NAME=\"S\"/></SESSION-DESC>"
           "</SESSION-DESCS></ECU-MEM-CONNECTOR></ECU-MEM-CONNECTORS></FLASH></ODX>\n";
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 64;
    if (argc > 1) {
        char* end = nullptr;
        mib = std::strtoul(argv[1], &end, 10);
        // Accepts exactly one argument, all digits, from 1 to 4096. Anything else prints the usage
        // and exits with 2.
        if (argc > 2 || end == argv[1] || *end != '\0' || mib == 0 || mib > 4096) {
            std::fprintf(stderr, "usage: bench_odx_parse [MiB of hex text, 1 to 4096, default 64]\n");
            return 2;
        }
    }
    // Resolves this program's own path; the flasher is looked up two directories above it.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path flasher = self.parent_path().parent_path() / "kestrum_flasher";
    // mkdtemp replaces the six Xs with a unique name and creates the folder. If that fails, the
    // program exits with 1.
    char tmpl[] = "/tmp/kestrum_bench_odx_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    const std::string name = "FL_BENCH0001_0001.odx-f";
    // The document sits in Unpacked/Bench.pdx under the root passed as --datflash_path. Only its
    // file name goes to --test_odx_file.
    const fs::path file = root / "Unpacked" / "Bench.pdx" / name;
    fs::create_directories(file.parent_path());
    // mib << 20 is the count of hex characters. The default 64 writes 67108864 digits plus the
    // fixed markup.
    writeDocument(file, mib << 20);
    std::printf("document: %s, %.1f MiB (%zu MiB of inline hex text, one block)\n", file.c_str(),
                static_cast<double>(fs::file_size(file)) / (1 << 20), mib);

    // The flasher syncs the file system after unpacking; flush the new document first so that
    // sync does not count the writing of this benchmark's own file.
    run({"sync"});
    // Interleaved runs, medians: the machine's load changes from second to second.
    const int rounds = 5;
    std::vector<Figures> floors, odxs;
    for (int i = 0; i < rounds; ++i) {
        // Each round runs the floor and then the flasher, five rounds in all.
        floors.push_back(run({"xmllint", "--noout", "--huge", file.string()}));
        odxs.push_back(run({flasher.string(), "--test_odx_file", name, "--datflash_path", root.string(), "--logfile",
                            (root / "log.txt").string()}));
    }
    // Takes a copy, sorts it by wall time and keeps the middle run, index 2 of 5. Peak RSS is then
    // replaced by the largest over all runs, and the status by the last nonzero one, so the exit
    // column shows 0 only when every run exited 0.
    const auto median = [](std::vector<Figures> v) {
        std::sort(v.begin(), v.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
        Figures m = v[v.size() / 2];
        for (const Figures& f : v) m.peakKiB = std::max(m.peakKiB, f.peakKiB);
        for (const Figures& f : v) m.status = f.status != 0 ? f.status : m.status;
        return m;
    };
    const Figures floor = median(floors);
    const Figures odx = median(odxs);
    // The file size includes the markup around the hex text, so the RSS-to-file ratio uses what
    // was actually written.
    const double fileMiB = static_cast<double>(fs::file_size(file)) / (1 << 20);
    std::printf("medians of %d interleaved runs\n", rounds);
    std::printf("%-40s %10s %14s %6s\n", "", "wall [s]", "peak RSS [MiB]", "exit");
    std::printf("%-40s %10.3f %14.1f %6d\n", "xmllint --noout --huge (floor)", floor.seconds, floor.peakKiB / 1024.0,
                floor.status);
    std::printf("%-40s %10.3f %14.1f %6d\n", "kestrum_flasher --test_odx_file", odx.seconds, odx.peakKiB / 1024.0,
                odx.status);
    // The flasher's time and memory divided by the floor's. For example, 1.10 means 10 % more than
    // xmllint.
    std::printf("ratio flasher/floor: time %.2f (goal <= 1.3), memory %.2f\n", odx.seconds / floor.seconds,
                static_cast<double>(odx.peakKiB) / static_cast<double>(floor.peakKiB));
    std::printf("flasher peak RSS / file size: %.2f (goal <= 2.5)\n", odx.peakKiB / 1024.0 / fileMiB);
    std::error_code ec;
    // Setting KESTRUM_BENCH_KEEP to any value keeps the folder with the document and the log.
    // Otherwise the folder is removed, and ec absorbs any removal error.
    if (std::getenv("KESTRUM_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
    return 0;
}
