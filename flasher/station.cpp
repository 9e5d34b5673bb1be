#include "flasher/station.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "doip/doipif.h"
#include "flasher/cfg.h"
#include "flasher/progress.h"
#include "flasher/report_path.h"
#include "flasher/run_record.h"
#include "flasher/run_report.h"
#include "logging/log.h"
#include "logging/trace.h"

namespace {

// Both live for the rest of the process: event listeners and the logger's writer thread
// may still reach them while the process ends.
station::RunRecord* record = nullptr;
station::TerminalProgress* display = nullptr;
std::atomic<bool> ending{false};
station::RunFacts endFacts;

void onLoggedError(const char* message) {
    if (record != nullptr) record->onError(message);
}
void beforeStdoutWrite() {
    if (display != nullptr) display->stepAside();
}
void afterStdoutWrite() {
    if (display != nullptr) display->comeBack();
}

const LOG_tstObserver observer = {onLoggedError, beforeStdoutWrite, afterStdoutWrite};

bool wantDisplay() {
    const std::string mode = CFG_strGetProgressMode();
    if (mode == "always") return true;
    if (mode == "never") return false;
    return isatty(STDERR_FILENO) == 1;
}

// The run as configured: mode, packages and where the ECU is reached.
station::RunSetup setupOfOptions() {
    station::RunSetup setup;
    setup.readIdentsOnly = CFG_boOnlyReadIdents();
    setup.datflashPath = CFG_strGetDatflashPath();
    station::RunTarget& t = setup.target;
    if (CFG_boIsUseEthRequest()) {
        t.transport = "doip";
        t.ip = CFG_pcGetTargetIP();
        t.port = CFG_u16GetTargetPort();
        t.logicalAddress = CFG_u16GetDoIPPhyTgtAddress();
        t.testerAddress = CFG_u16GetDoIPSrcAddress();
        t.tlsMode = CFG_strGetTlsMode();
    } else {
        t.transport = "can";
        t.channel = CFG_pcGetCanChannel();
        t.requestId = CFG_u64GetTesterPhyReqId();
        t.responseId = CFG_u64GetECURespId();
        t.canFd = CFG_boUseCanFD();
    }
    return setup;
}

// Writes the run report from endFacts, when one is asked for.
void writeReport() {
    const std::string path = CFG_strGetReportFilename();
    if (path.empty()) return;
    // Checked again: what is at the path may have changed during the run.
    std::string target, error;
    if (station::checkReportPath(path, CFG_LogFilename(), &target, &error) == station::ReportPathCheck::Refused) {
        LOG_vWarning("FLASH: Cannot write run report \"%s\": %s", path.c_str(), error.c_str());
        return;
    }
    if (!station::writeFileAtomically(target, station::reportJson(endFacts), &error)) {
        LOG_vWarning("FLASH: Cannot write run report %s", error.c_str());
    }
}

}  // namespace

void STATION_vBegin(const char* banner) {
    // The ODX-F test mode talks to no ECU: there is no run to follow.
    if (record != nullptr || !CFG_strGetTestOdxFilename().empty()) return;
    const bool show = wantDisplay();
    // Neither display nor report: nothing listens, the run goes exactly as before.
    if (!show && CFG_strGetReportFilename().empty()) return;
    if (show) display = new station::TerminalProgress(STDERR_FILENO);
    record = new station::RunRecord();
    station::DisplaySink sink;
    if (display != nullptr) {
        sink.phase = [](const std::string& text) { display->phase(text); };
        sink.transfer = [](const station::TransferView& v) { display->transfer(v); };
        sink.transferDone = [](const station::TransferView& v) { display->transferDone(v); };
    }
    LOG_vSetObserver(&observer);
    record->start(banner, sink, setupOfOptions());
}

bool STATION_boCheckReportPath() {
    const std::string path = CFG_strGetReportFilename();
    if (path.empty() || !CFG_strGetTestOdxFilename().empty()) return true;
    std::string target, why;
    const station::ReportPathCheck check = station::checkReportPath(path, CFG_LogFilename(), &target, &why);
    if (check == station::ReportPathCheck::Usable) return true;
    const bool refused = check == station::ReportPathCheck::Refused;
    // On standard error at once, as a log file that cannot be opened is, and in the log.
    std::fprintf(stderr, "kestrum_flasher: %s the run report \"%s\": %s\n", refused ? "refusing" : "cannot write",
                 path.c_str(), why.c_str());
    std::fflush(stderr);
    if (refused) {
        LOG_vError("CFG: refusing the run report \"%s\": %s", path.c_str(), why.c_str());
    } else {
        LOG_vWarning("FLASH: Cannot write run report \"%s\": %s", path.c_str(), why.c_str());
    }
    return !refused;
}

void STATION_vRunEnding(int exitStatus) {
    if (record == nullptr || ending.exchange(true)) return;
    endFacts = record->finish(exitStatus);
    if (endFacts.target.transport == "doip") {
        const DOIPIF_tstTlsInfo tls = DOIPIF_stTlsInfo();
        endFacts.target.tlsUsed = tls.used;
        endFacts.target.tlsVersion = tls.version;
        endFacts.target.tlsCipherSuite = tls.cipherSuite;
        endFacts.target.tlsPeerSubject = tls.peerSubject;
        endFacts.target.tlsPeerSha256 = tls.peerSha256;
        endFacts.target.tlsFailure = tls.failure;
    }
    endFacts.traceFile = trace::OpenedPath();
    endFacts.traceRecords = trace::RecordsSoFar();
    writeReport();
}

void STATION_vTraceEnded(const std::string& tracePath, uint64_t records, bool limitReached, bool failed) {
    if (record == nullptr || !ending.load()) return;
    endFacts.traceFile = tracePath;
    endFacts.traceRecords = records;
    endFacts.traceLimitReached = limitReached;
    endFacts.traceFailed = failed;
    writeReport();
}

void STATION_vRunEnded() {
    if (record == nullptr || !ending.load()) return;
    if (display == nullptr) {
        LOG_vSetObserver(nullptr);
        return;
    }
    // The log's last lines first, so the summary follows them on a shared terminal.
    LOG_vFlush();
    LOG_vSetObserver(nullptr);
    display->close(station::summaryText(endFacts));
}
