// Live progress and the end summary on a terminal: one line per phase and, during a
// download, one line rewritten in place (bytes done/total, percentage, rate, time left).
// The in-place line is cleared before anything else is written to the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "flasher/run_record.h"

namespace station {

class TerminalProgress {
public:
    explicit TerminalProgress(int fd);

    void phase(const std::string& text);
    void transfer(const TransferView& view);
    void transferDone(const TransferView& view);
    // Around output of others to the same terminal (the log on standard output): the first
    // clears the in-place line and holds the display, the second redraws it and lets go.
    void stepAside();
    void comeBack();
    // Clears the in-place line and writes text; afterwards nothing more is drawn.
    void close(const std::string& text);

private:
    void put(const std::string& text);
    void clearLine();

    int fd;
    std::mutex m;
    std::string line;
    bool shown = false;
    bool closed = false;
    size_t columns = 0;  // width of the terminal, 0 unknown
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
};

std::string formatBytes(uint64_t bytes);
// "1:05" for 65 s, "1:01:05" for an hour and more.
std::string formatClock(double seconds);
// Text of the end summary, several lines, each ending with a line break.
std::string summaryText(const RunFacts& facts);

}  // namespace station
