// The run's events as JSON lines, as they happen (--events FILE or fd:N), for a program that
// supervises the flasher (a vehicle tool, a station service): the phases entered, the ODX-F
// file chosen with the decision for each block, the download progress (at most ten times a
// second), the downloads' ends, the error lines of the log and the ending with its exit code.
// One JSON object per line, each with "event" and "t" (seconds since the run began).
//
// A stream that is not read never stalls the run: a pipe, FIFO or socket is written without
// blocking; while the reader is behind, progress events are dropped and the other events wait in
// memory (bounded). The ending is always kept: the last 4 KiB of a pipe are left for it, and
// at the ending the stream waits a bounded time for the reader before it gives up on the lines
// still waiting (their count is in the ending).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "flasher/run_events.h"

namespace station {

class EventStream {
public:
    EventStream() = default;
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // "fd:N" (an open descriptor, which stays open for the run) or the path of a file, created
    // or truncated. false with the reason; a path that exists and is not a regular file is
    // refused (refused set), any other failure is not (the run may go on without the stream).
    bool open(const std::string& target, std::string* error, bool* refused);
    // Listens to the run's events from now on; the first event is the phase "connect".
    void begin();
    // An error line of the log.
    void errorLine(const char* line);
    // The run ends with this exit status (and result text): the ending, then no more events.
    // Waits at most maxWaitMs for a slow reader to take what is left.
    void ending(int exitStatus, const char* resultText, int maxWaitMs = 5000);

    // Size of the pipe left for the ending, and the most that may wait in memory.
    static constexpr size_t kEndingReserve = 4096;
    static constexpr size_t kMaxPending = 1 << 20;

private:
    enum class Kind { Progress, Event, Ending };
    double now() const;
    void emit(const std::string& line, Kind kind);
    // Writes what is pending without blocking; `ending`: the reserve may be used.
    void flush(bool ending);
    // Bytes a pipe can take now (SIZE_MAX: not a pipe, or not known).
    size_t pipeRoom() const;
    void onPhase(const PhaseEntered& e);
    void onFileChosen(const FileChosen& e);
    void onDownloadBegun(const DownloadBegun& e);
    void onDataAccepted(uint32_t bytes);
    void onDownloadEnded(const DownloadEnded& e);

    std::mutex lock;
    int fd = -1;
    bool ownFd = false;
    bool regular = false;  // a regular file: written whole, never waits for a reader
    bool isPipe = false;
    bool broken = false;   // a write failed for good (reader gone, disk error): nothing more
    bool ended = false;
    int token = -1;
    std::string pending;  // lines (and the rest of a line begun) not written yet
    uint64_t droppedProgress = 0;
    uint64_t dropped = 0;
    std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
    double lastProgress = -1;
    int block = -1;
    uint64_t done = 0;
    uint64_t total = 0;
    bool transferring = false;
};

}  // namespace station
