#include "flasher/station.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "doip/doipif.h"
#include "flasher/cfg.h"
#include "flasher/event_stream.h"
#include "flasher/progress.h"
#include "flasher/report_path.h"
#include "flasher/result.h"
#include "flasher/run_record.h"
#include "flasher/run_report.h"
#include "logging/log.h"
#include "logging/output_path.h"
#include "logging/trace.h"

namespace {

// Both live for the rest of the process: event listeners and the logger's writer thread
// may still reach them while the process ends.
station::RunRecord* record = nullptr;
station::TerminalProgress* display = nullptr;
station::EventStream* events = nullptr;  // opened at start, when --events asks for it
std::atomic<bool> ending{false};
station::RunFacts endFacts;

void onLoggedError(const char* message) {
    if (record != nullptr) record->onError(message);
    if (events != nullptr) events->errorLine(message);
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

// An output asked for on the command line that is refused (the run ends) or cannot be written
// (the run goes on without it): on standard error at once, as a log file that cannot be opened
// is, and in the log.
void tellOutputProblem(const char* what, const char* warningWhat, const std::string& path, const std::string& why,
                       bool refused) {
    std::fprintf(stderr, "kestrum_flasher: %s %s \"%s\": %s\n", refused ? "refusing" : "cannot write", what, path.c_str(),
                 why.c_str());
    std::fflush(stderr);
    if (refused) {
        LOG_vError("CFG: refusing %s \"%s\": %s", what, path.c_str(), why.c_str());
    } else {
        LOG_vWarning("FLASH: Cannot write %s \"%s\": %s", warningWhat, path.c_str(), why.c_str());
    }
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
    // Neither display nor report nor events: nothing listens, the run goes exactly as before.
    if (!show && CFG_strGetReportFilename().empty() && events == nullptr) return;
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
    if (events != nullptr) events->begin();
}

bool STATION_boOpenEvents() {
    const std::string target = CFG_strGetEventsTarget();
    if (target.empty() || !CFG_strGetTestOdxFilename().empty() || events != nullptr) return true;
    auto stream = std::make_unique<station::EventStream>();
    std::string why;
    bool refused = false;
    if (stream->open(target, &why, &refused)) {
        events = stream.release();
        return true;
    }
    tellOutputProblem("the events stream", "the events stream", target, why, refused);
    return !refused;
}

bool STATION_boCheckOutputPaths() {
    // The ODX-F test mode talks to no ECU: it writes no report and no trace.
    if (!CFG_strGetTestOdxFilename().empty()) return true;
    const std::string path = CFG_strGetReportFilename();
    std::vector<output_path::Output> outputs(5);
    outputs[0] = {"the log file", CFG_LogFilename(), true, true};
    if (outputs[0].path.empty()) outputs[0].what = "standard output, where the log goes";
    outputs[1] = {"the run report", path, false};
    outputs[2] = {"the trace file", CFG_strGetTraceFilename(), false};
    outputs[3] = {"the key log", CFG_strGetTlsKeylog(), false};
    // An events descriptor (fd:N) is the caller's; a file is an output like the others.
    const std::string eventsTarget = CFG_strGetEventsTarget();
    outputs[4] = {"the events stream", eventsTarget.rfind("fd:", 0) == 0 ? std::string() : eventsTarget, false};
    std::string why;
    const int refused = output_path::FirstRefused(outputs, &why);
    if (refused >= 0) {
        const output_path::Output& o = outputs[static_cast<size_t>(refused)];
        tellOutputProblem(o.what.c_str(), o.what.c_str(), o.path, why, true);
        return false;
    }
    if (path.empty()) return true;
    std::string target;
    const station::ReportPathCheck check = station::checkReportPath(path, CFG_LogFilename(), &target, &why);
    if (check == station::ReportPathCheck::Usable) return true;
    const bool refusedReport = check == station::ReportPathCheck::Refused;
    tellOutputProblem("the run report", "run report", path, why, refusedReport);
    return !refusedReport;
}

void STATION_vRunEnding(int exitStatus) {
    if (record == nullptr || ending.exchange(true)) return;
    endFacts = record->finish(exitStatus);
    if (events != nullptr) {
        const FLASH_tstResultText* text = FLASH_pstResultText(exitStatus);
        events->ending(exitStatus, text != nullptr ? text->text : "");
    }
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
