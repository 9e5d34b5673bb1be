/*
 * Draws the run's progress on a terminal descriptor and builds the end summary text.
 * TerminalProgress guards every draw with one mutex: phase and transferDone write finished lines,
 * while transfer rewrites a single in-place line and remembers it in line and shown. stepAside
 * locks the mutex and comeBack unlocks it, so they come in pairs on one thread around other output
 * to the terminal. Once close has run, closed stays set and later draws are dropped. formatBytes,
 * formatClock and rate supply the number texts for both the live line and summaryText.
 */
#include "flasher/progress.h"

#include <sys/ioctl.h>

#include <cstdio>

#include "flasher/run_report.h"

namespace station {

namespace {

constexpr const char* kClearLine = "\r\033[K";
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

// snprintf is always given three doubles and ignores those the format does not use; the text is
// cut at 127 characters.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Average rate as a size per second: 10485760 bytes in 4 s gives 2621440, shown as "2.5 MiB/s";
// zero or negative time gives "-" instead of dividing.
std::string rate(uint64_t bytes, double seconds) {
    if (seconds <= 0) return "-";
    return formatBytes(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

// Data outside any block (block -1) is "data"; the count such as "(3 of 5)" is added only when the
// planned number is known and a block is named.
std::string downloadLabel(const TransferView& v) {
    std::string label = v.block >= 0 ? "block " + std::to_string(v.block) : std::string("data");
    if (v.planned > 0 && v.block >= 0) label += " (" + std::to_string(v.ordinal) + " of " + std::to_string(v.planned) + ")";
    return label;
}

}  // namespace

// 1023 stays "1023 B", 1536 becomes "1.5 KiB", and from 1 GiB on two decimals are shown.
std::string formatBytes(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return format("%.1f KiB", b / 1024);
    if (bytes < 1024ull * 1024 * 1024) return format("%.1f MiB", b / (1024 * 1024));
    return format("%.2f GiB", b / (1024.0 * 1024 * 1024));
}

// Rounds to the nearest second and clamps negative values to 0: 65.4 gives "1:05", 3725 gives
// "1:02:05".
std::string formatClock(double seconds) {
    if (seconds < 0) seconds = 0;
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

// columns keeps 0 when the descriptor is not a terminal or the size query fails; the line is then
// never cut.
TerminalProgress::TerminalProgress(int outFd) : fd(outFd), start(std::chrono::steady_clock::now()) {
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
}

// A terminal that went away or fails is ignored: the run goes on without display.
void TerminalProgress::put(const std::string& text) { (void)writeAll(fd, text); }

// The sequence returns to column 0 and erases to the end of the line; it is sent only when an
// in-place line is on screen.
void TerminalProgress::clearLine() {
    if (shown) put(kClearLine);
}

// Prefixes elapsed time since construction, e.g. "[   12.3 s] erase"; the in-place line is
// forgotten so comeBack does not redraw it under the new line.
void TerminalProgress::phase(const std::string& text) {
    std::lock_guard<std::mutex> guard(m);
    if (closed) return;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    clearLine();
    shown = false;
    line.clear();
    put(format("[%7.1f s] ", t) + text + "\n");
}

void TerminalProgress::transfer(const TransferView& v) {
    std::lock_guard<std::mutex> guard(m);
    if (closed) return;
    const auto nowTime = std::chrono::steady_clock::now();
    // While a line is shown and the download is unfinished, redraws closer than 200 ms apart are
    // dropped; the first draw and the one at done == total always go through.
    if (shown && v.done < v.total && nowTime - lastDraw < kRedrawInterval) return;
    lastDraw = nowTime;
    std::string text = "  Downloading " + downloadLabel(v) + ": " + formatBytes(v.done) + " / " + formatBytes(v.total);
    // The percentage is left out for an unknown total of 0, which would divide by zero.
    if (v.total > 0) text += format("  %3.0f%%", 100.0 * static_cast<double>(v.done) / static_cast<double>(v.total));
    text += "  " + rate(v.done, v.seconds);
    if (v.done > 0 && v.seconds > 0 && v.total >= v.done) {
        // Extrapolates the average rate: 25 MiB of 100 MiB in 10 s gives 75 × 10 / 25 = 30 s,
        // shown "0:30 left"; the total >= done test keeps the unsigned subtraction from wrapping.
        const double left = static_cast<double>(v.total - v.done) * v.seconds / static_cast<double>(v.done);
        text += "  " + formatClock(left) + " left";
    }
    // A line that wrapped could not be cleared in place: cut it to the terminal's width.
    if (columns > 1 && text.size() >= columns) text.resize(columns - 1);
    // Kept so comeBack can redraw the same text after other output.
    line = text;
    put(std::string(kClearLine) + line);
    shown = true;
}

// Replaces the in-place line with a permanent one carrying size, time and rate.
void TerminalProgress::transferDone(const TransferView& v) {
    std::lock_guard<std::mutex> guard(m);
    if (closed) return;
    clearLine();
    shown = false;
    line.clear();
    put("  Downloaded " + downloadLabel(v) + ": " + formatBytes(v.done) + " in " + format("%.1f s", v.seconds) + " (" +
        rate(v.done, v.seconds) + ")\n");
}

// Returns with the mutex still held, so every other method blocks until comeBack on this thread
// releases it.
void TerminalProgress::stepAside() {
    m.lock();
    if (!closed) clearLine();
}

// No clearing prefix is needed: stepAside already cleared the line and the caller's output ended
// the row.
void TerminalProgress::comeBack() {
    if (!closed && shown) put(line);
    m.unlock();
}

// Only the first call writes; text is written as given, with no line break added.
void TerminalProgress::close(const std::string& text) {
    std::lock_guard<std::mutex> guard(m);
    if (closed) return;
    clearLine();
    shown = false;
    closed = true;
    put(text);
}

// The first line names the exit status and its text, "unknown" when resultText has none; the ODX-F
// file is shown by its last path part only, so "/a/b/x.odx" gives "x.odx".
std::string summaryText(const RunFacts& f) {
    std::string s;
    const char* text = resultText(f.exitStatus);
    s += "== kestrum_flasher: result " + std::to_string(f.exitStatus) + " - " + (text ? text : "unknown") + "\n";
    if (!f.package.empty()) s += "   package:     " + f.package + "\n";
    if (!f.odxFile.empty()) {
        const size_t slash = f.odxFile.rfind('/');
        s += "   ODX-F file:  " + (slash == std::string::npos ? f.odxFile : f.odxFile.substr(slash + 1)) + "\n";
    }
    for (const BlockFacts& b : f.blocks) {
        char buf[160];
        const std::string name = b.block >= 0 ? "block " + std::to_string(b.block) : std::string("data");
        std::string what = b.result;
        // Only these two results are reworded; a programmed block whose decision was "force" shows
        // as "forced".
        if (b.result == "programmed" && b.decision == "force") what = "forced";
        if (b.result == "not_reached") what = "not reached";
        std::snprintf(buf, sizeof buf, "   %-12s %-12s", name.c_str(), what.c_str());
        std::string row = buf;
        // Size and time appear only for blocks that carried bytes or took download time; the time
        // is download, erase and check together.
        if (b.bytes > 0 || b.downloadSeconds > 0) {
            std::snprintf(buf, sizeof buf, " %12s %8.1f s", formatBytes(b.bytes).c_str(),
                          b.downloadSeconds + b.eraseSeconds + b.checkSeconds);
            row += buf;
        }
        if (!b.fileVersion.empty()) row += "   version " + b.fileVersion;
        s += row + "\n";
    }
    s += "   total:       " + formatBytes(f.bytesDownloaded) + " downloaded in " + format("%.1f s", f.downloadSeconds) +
         " (" + rate(f.bytesDownloaded, f.downloadSeconds) + "), run " + format("%.1f s", f.seconds) + "\n";
    // The failure lines appear only when a failed step was recorded, the reason only when the exit
    // status names a signal.
    if (!f.failedStep.empty()) {
        s += "   failed step: " + phaseText(f.failedStep, f.failedBlock) + "\n";
        if (const char* sig = signalName(f.exitStatus)) s += std::string("   reason:      ended by ") + sig + "\n";
        if (!f.firstError.empty()) s += "   first error: " + f.firstError + "\n";
    }
    return s;
}

}  // namespace station
