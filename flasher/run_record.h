// What happened during one flasher run, as the flash procedure tells it through its run events
// (flasher/run_events.h) and the logger through its error lines: the phases with their times,
// the identifications before and after, per block the decision and the work done, the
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

#include "flasher/run_events.h"

namespace station {

// One phase of the run as it was entered; block -1 when the phase concerns no block.
struct PhaseSpan {
    std::string name;  // machine name, e.g. "download"
    int block = -1;
    double start = 0;     // seconds since the run began
    double duration = 0;  // seconds; the last phase runs until the end of the run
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

// Where the run reached the ECU, as configured; TLS facts as the connection had them.
struct RunTarget {
    std::string transport;  // "doip" or "can"
    // DoIP
    std::string ip;
    int port = 0;
    int logicalAddress = 0;
    int testerAddress = 0;
    std::string tlsMode;
    bool tlsUsed = false;
    std::string tlsVersion;
    std::string tlsCipherSuite;
    std::string tlsPeerSubject;  // the ECU's certificate: subject and SHA-256 fingerprint
    std::string tlsPeerSha256;
    std::string tlsFailure;      // why the last handshake failed; empty: none failed
    // CAN
    std::string channel;
    unsigned long long requestId = 0;
    unsigned long long responseId = 0;
    bool canFd = false;
};

// What a run is started with.
struct RunSetup {
    bool readIdentsOnly = false;
    std::string datflashPath;
    RunTarget target;
};

// Everything the summary and the report need, copied out under the record's lock.
struct RunFacts {
    std::string banner;
    std::time_t startWall = 0;
    std::time_t endWall = 0;
    double seconds = 0;
    int exitStatus = -1;
    bool readIdentsOnly = false;
    RunTarget target;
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

    // Registers on the event bus; the sink may be empty. The run begins waiting for the ECU.
    void start(const std::string& banner, DisplaySink sink, const RunSetup& setup = {});
    // Freezes the record with the process exit status and returns it; later events change
    // nothing. Safe from any thread, also while the run goes on.
    RunFacts finish(int exitStatus);

    // An error line of the log (the logger's observer calls it).
    void onError(const char* message);

private:
    void onPhase(const PhaseEntered& e);
    void onFileChosen(const FileChosen& e);
    void onIdentifications(const IdentificationsTaken& e);
    void onStepEnded(const StepEnded& e);
    void onDownloadBegun(const DownloadBegun& e);
    void onDataAccepted(uint32_t bytes);
    void onDownloadEnded(const DownloadEnded& e);
    void onEnding();
    void onPackagesUnpacked();

    double now() const;
    // Enters a phase (name, block) unless it is the current one; returns its display text
    // when it changed. Called with the lock held.
    std::string enterPhase(const std::string& name, int block);
    BlockFacts& blockFacts(int block);
    void unlisten();
    // Fixes the end of the run once; called with the lock held.
    void freeze(int exitStatus);

    mutable std::mutex lock;
    DisplaySink sink;
    bool frozen = false;
    int token = -1;
    std::chrono::steady_clock::time_point startTime;
    RunFacts facts;
    // Erase or check in progress: when it began.
    double stepStart = 0;
    // Download in progress.
    bool transferring = false;
    TransferView transfer;
    double transferStart = 0;
    int downloads = 0;
    // The phase the procedure's ending was told in (-1: none told); error lines logged after
    // it belong to the ending (restoring, resetting, the banner) and name no cause.
    int endingPhase = -1;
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
