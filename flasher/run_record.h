// What happened during one flasher run, collected from the status events and the UDS engine's
// request and answer events (never from calls inside the sequencer): the phases with their
// times, the identifications before and after, per block the decision and the work done, the
// download progress and the errors logged. The live progress display and the end summary
// read it, and the run report is written from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace station {

// One phase of the run as it was entered; block -1 when the phase concerns no block.
struct PhaseSpan {
    std::string name;  // machine name, e.g. "download"
    int block = -1;
    double start = 0;     // seconds since the run began
    double duration = 0;  // seconds; the last phase runs until the end of the run
};

struct EcuBlockState {
    std::string version;
    int state = 0;  // 0 valid
};

// Identifications as the ECU reported them; empty texts were not read.
struct Identifications {
    std::string sparePartNumber;
    std::string softwareVersion;
    std::string hardwareNumber;
    std::string hardwareVersion;
    int consistent = -1;  // -1 not read, 0 no, 1 yes
    bool blocksRead = false;
    std::vector<EcuBlockState> blocks;
};

// Work on one logical block of the ODX-F file (block -1: data outside any block, for
// example a flash driver).
struct BlockFacts {
    int block = -1;
    std::string decision;  // "program", "force", "skip" ("program" for data outside blocks)
    std::string result;    // "programmed", "skipped", "failed", "not_reached"
    std::string fileVersion;
    std::string ecuVersionBefore;
    std::string ecuVersionAfter;
    uint64_t bytes = 0;       // bytes the ECU accepted
    uint64_t bytesTotal = 0;  // bytes the downloads of this block were to carry
    double downloadSeconds = 0;
    double eraseSeconds = 0;
    double checkSeconds = 0;
    std::string erase;  // "", "passed", "failed"
    std::string check;  // "", "passed", "failed"
    bool downloaded = false;
};

// A download in progress, for the live display.
struct TransferView {
    int block = -1;
    int ordinal = 0;  // number of this download in the run, from 1
    int planned = 0;  // downloads planned (blocks to program), 0 unknown
    uint64_t done = 0;
    uint64_t total = 0;
    double seconds = 0;  // since the download began
};

// Everything the summary and the report need, copied out under the record's lock.
struct RunFacts {
    std::string banner;
    std::time_t startWall = 0;
    std::time_t endWall = 0;
    double seconds = 0;
    int exitStatus = -1;
    bool readIdentsOnly = false;
    std::string transport;  // "doip" or "can"
    std::string datflashPath;
    std::string odxFile;
    std::string package;  // PDX archive the ODX-F file came from, empty if none
    std::string fileSoftwareVersion;
    bool identsBeforeTaken = false;
    Identifications before;
    bool identsAfterTaken = false;
    Identifications after;
    std::vector<BlockFacts> blocks;
    std::vector<PhaseSpan> phases;
    std::string failedStep;  // phase name of the failure, empty for a success
    int failedBlock = -1;
    std::string firstError;  // first error line of the failed step (or of the run)
    uint64_t bytesDownloaded = 0;
    double downloadSeconds = 0;
    // The run's trace (--trace): file, messages and frames in it; empty file: none.
    std::string traceFile;
    uint64_t traceRecords = 0;
    bool traceLimitReached = false;
    bool traceFailed = false;
};

// Receives what the live display shows; called without the record's lock held.
struct DisplaySink {
    std::function<void(const std::string& phaseText)> phase;
    std::function<void(const TransferView&)> transfer;
    std::function<void(const TransferView&)> transferDone;
};

class RunRecord {
public:
    RunRecord();
    ~RunRecord();
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    // Registers on the event bus and the logger; the sink may be empty.
    void start(const std::string& banner, DisplaySink sink);
    // Freezes the record with the process exit status and returns it; later events change
    // nothing. Safe from any thread, also while the run goes on.
    RunFacts finish(int exitStatus);

    // Event handlers (public for tests).
    void onRequest(const uint8_t* request, uint32_t length);
    void onAnswer(uint8_t sid, int result, const uint8_t* answer, uint16_t length);
    void onOpeningFile();
    void onFlashingStarted();
    void onFlashingEnded();
    void onPackagesUnpacked();
    void onIdentificationsRead();
    void onError(const char* message);

private:
    double now() const;
    // Enters a phase (name, block) unless it is the current one; returns its display text
    // when it changed. Called with the lock held.
    std::string enterPhase(const std::string& name, int block);
    BlockFacts& blockFacts(int block);
    void takeFileFacts();
    Identifications readIdentifications() const;
    void unlisten();
    // Fixes the end of the run once; called with the lock held.
    void freeze(int exitStatus);

    mutable std::mutex lock;
    DisplaySink sink;
    bool frozen = false;
    int token = -1;
    std::chrono::steady_clock::time_point startTime;
    RunFacts facts;
    bool resetSeen = false;
    bool readAfterReset = false;
    bool blocksReadAfterReset = false;
    bool blockVersionsSeen = false;
    bool flashingStarted = false;
    // Download in progress.
    bool transferring = false;
    TransferView transfer;
    double transferStart = 0;
    uint32_t pendingChunk = 0;
    int downloads = 0;
    double eraseStart = 0;
    double checkStart = 0;
    // First error line of each phase (by index into facts.phases), and the phase of the
    // latest error.
    std::vector<std::pair<int, std::string>> phaseErrors;
    int lastErrorPhase = -1;
    // Error lines of the unpacking (every run logs "already unpacked" at error level) tell the
    // cause of an ending only when nothing after them in their phase does: the phase and its
    // first such line.
    int unpackingPhase = -1;
    std::string unpackingError;
};

// Human wording of a phase for the display and the summary.
std::string phaseText(const std::string& name, int block);

}  // namespace station
