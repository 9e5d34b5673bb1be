/*
 * Collects the facts of one run from the events the flash procedure posts on the event bus and
 * from the logger's error lines. start fills the setup facts, enters the "connect" phase and
 * registers every handler under one bus token. Each handler takes the mutex, does nothing once the
 * record is frozen, updates facts and the in-progress download, and calls the display sink only
 * after releasing the lock. finish freezes the record once: it closes the phase times and any open
 * download, picks the failed step and its error line, then copies the facts out and drops the bus
 * registrations.
 */
#include "flasher/run_record.h"

#include <utility>

#include "events/event_bus.h"
#include "flasher/status_events.h"
#include "uds/uds_events.h"

namespace station {

namespace {

// Bounds both facts.phases and phaseErrors; once full, enterPhase records nothing and returns
// empty text, so the display stops changing phase.
constexpr size_t kMaxPhases = 512;  // a run has a few dozen; a bound against odd loops

}  // namespace

// Only the erase, download and check phases carry the block suffix, for example ("erase", 3) gives
// "Erasing block 3" and ("download", -1) gives "Downloading data". A name not listed is shown as
// it is.
std::string phaseText(const std::string& name, int block) {
    const std::string b = block >= 0 ? " block " + std::to_string(block) : std::string(" data");
    if (name == "connect") return "Waiting for the ECU";
    if (name == "choose_file") return "Unpacking packages and choosing the ODX-F file";
    if (name == "read_identifications") return "Reading identifications";
    if (name == "extended_session") return "Extended session";
    if (name == "programming_session") return "Programming session";
    if (name == "preconditions") return "Checking programming preconditions";
    if (name == "security_access") return "Security access";
    if (name == "fingerprint") return "Writing the fingerprint";
    if (name == "write_identification") return "Writing programming date and tester serial number";
    if (name == "erase") return "Erasing" + b;
    if (name == "download") return "Downloading" + b;
    if (name == "check_memory") return "Checking" + b;
    if (name == "update_execution") return "Update execution";
    if (name == "dependencies") return "Checking programming dependencies";
    if (name == "reset") return "Resetting the ECU";
    return name;
}

RunRecord::RunRecord() = default;

// unlisten resets the token to -1, so the call made here after finish does nothing a second time.
RunRecord::~RunRecord() { unlisten(); }

void RunRecord::unlisten() {
    if (token != -1) eventBus.unlistenAll(token);
    token = -1;
}

double RunRecord::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
}

void RunRecord::start(const std::string& banner, DisplaySink displaySink, const RunSetup& setup) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock);
        sink = std::move(displaySink);
        startTime = std::chrono::steady_clock::now();
        facts.banner = banner;
        facts.startWall = std::time(nullptr);
        facts.readIdentsOnly = setup.readIdentsOnly;
        facts.target = setup.target;
        facts.datflashPath = setup.datflashPath;
        // The phase is entered under the lock, but its text goes to the sink only at the end, with
        // the lock released.
        text = enterPhase("connect", -1);
    }
    // The handlers are registered only after the setup facts are filled in, so every handler sees
    // an initialised record.
    token = eventBus.newToken();
    observe<PhaseEntered>(token, [this](const PhaseEntered& e) { onPhase(e); });
    observe<FileChosen>(token, [this](const FileChosen& e) { onFileChosen(e); });
    observe<IdentificationsTaken>(token, [this](const IdentificationsTaken& e) { onIdentifications(e); });
    observe<StepEnded>(token, [this](const StepEnded& e) { onStepEnded(e); });
    observe<DownloadBegun>(token, [this](const DownloadBegun& e) { onDownloadBegun(e); });
    observe<UdsTransferDataAccepted>(token, [this](const UdsTransferDataAccepted& e) { onDataAccepted(e.bytes); });
    observe<DownloadEnded>(token, [this](const DownloadEnded& e) { onDownloadEnded(e); });
    observe<RunEnding>(token, [this](const RunEnding&) { onEnding(); });
    observe<PackagesUnpacked>(token, [this](const PackagesUnpacked&) { onPackagesUnpacked(); });
    if (sink.phase && !text.empty()) sink.phase(text);
}

std::string RunRecord::enterPhase(const std::string& name, int block) {
    // A repeated event for the current (name, block) adds no span and returns empty text, so the
    // display does not repeat the same line.
    if (!facts.phases.empty() && facts.phases.back().name == name && facts.phases.back().block == block) return {};
    if (facts.phases.size() >= kMaxPhases) return {};
    PhaseSpan span;
    span.name = name;
    span.block = block;
    span.start = now();
    facts.phases.push_back(span);
    return phaseText(name, block);
}

// Finds the entry of a block or appends one; a block first seen through a download (for example
// block -1) defaults to decision "program" and result "not_reached". The reference points into
// facts.blocks, so it is valid only until the next call appends.
BlockFacts& RunRecord::blockFacts(int block) {
    for (auto& b : facts.blocks) {
        if (b.block == block) return b;
    }
    BlockFacts b;
    b.block = block;
    b.decision = "program";
    b.result = "not_reached";
    facts.blocks.push_back(b);
    return facts.blocks.back();
}

void RunRecord::onPhase(const PhaseEntered& e) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (frozen || e.name == nullptr) return;
        text = enterPhase(e.name, e.block);
        // stepStart is reset on every phase entry; onStepEnded measures from it, so an erase phase
        // entered at 12.0 s whose step ends at 15.5 s adds 3.5 s.
        stepStart = now();
    }
    if (sink.phase && !text.empty()) sink.phase(text);
}

void RunRecord::onFileChosen(const FileChosen& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
    facts.odxFile = e.odxFile;
    facts.package = e.package;
    facts.fileSoftwareVersion = e.softwareVersion;
    for (const BlockChoice& choice : e.blocks) {
        BlockFacts& b = blockFacts(choice.block);
        b.decision = choice.decision;
        // Only "skip" changes the result here; "program" and "force" keep what the block already
        // had.
        if (choice.decision == "skip") b.result = "skipped";
        b.fileVersion = choice.fileVersion;
        b.ecuVersionBefore = choice.ecuVersion;
    }
}

void RunRecord::onIdentifications(const IdentificationsTaken& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
    if (!e.afterProgramming) {
        facts.identsBeforeTaken = true;
        facts.before = e.identifications;
        return;
    }
    facts.identsAfterTaken = true;
    facts.after = e.identifications;
    for (auto& b : facts.blocks) {
        // ecuVersionOfFileBlock is indexed by block number; block -1 and blocks past its end keep
        // an empty version after.
        if (b.block >= 0 && static_cast<size_t>(b.block) < e.ecuVersionOfFileBlock.size())
            b.ecuVersionAfter = e.ecuVersionOfFileBlock[b.block];
    }
}

void RunRecord::onStepEnded(const StepEnded& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen || e.step == nullptr) return;
    const std::string step = e.step;
    BlockFacts& b = blockFacts(e.block);
    const char* verdict = e.passed ? "passed" : "failed";
    // Only erase and check steps are recorded; other steps return before any result is touched.
    if (step == "erase") {
        b.erase = verdict;
        b.eraseSeconds += now() - stepStart;
    } else if (step == "check_memory") {
        b.check = verdict;
        b.checkSeconds += now() - stepStart;
    } else {
        return;
    }
    // A failure marks the block failed; a later pass never sets it back.
    if (!e.passed) b.result = "failed";
}

void RunRecord::onDownloadBegun(const DownloadBegun& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
    BlockFacts& b = blockFacts(e.block);
    b.bytesTotal += e.bytes;
    transferring = true;
    transferStart = now();
    transfer = TransferView{};
    transfer.block = e.block;
    // Only numbered blocks count as downloads, so a block -1 download shows the ordinal of the
    // last numbered one, or 0 before any.
    if (e.block >= 0) ++downloads;
    transfer.ordinal = downloads;
    int planned = 0;
    for (const auto& f : facts.blocks) {
        // planned counts the non-skipped numbered blocks known so far; with blocks 0, 1, 2 and
        // block 1 skipped it is 2.
        if (f.block >= 0 && f.decision != "skip") ++planned;
    }
    transfer.planned = planned;
    transfer.total = e.bytes;
}

void RunRecord::onDataAccepted(uint32_t bytes) {
    TransferView view;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Data accepted while no download is open is ignored; the view is copied under the lock so
        // the sink gets a consistent snapshot.
        if (frozen || !transferring) return;
        transfer.done += bytes;
        transfer.seconds = now() - transferStart;
        blockFacts(transfer.block).bytes += bytes;
        facts.bytesDownloaded += bytes;
        view = transfer;
    }
    if (sink.transfer) sink.transfer(view);
}

void RunRecord::onDownloadEnded(const DownloadEnded& e) {
    TransferView view;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (frozen || !transferring) return;
        transferring = false;
        const double secs = now() - transferStart;
        BlockFacts& b = blockFacts(e.block);
        b.downloadSeconds += secs;
        facts.downloadSeconds += secs;
        // A refused download still counts its time, but is not marked downloaded, changes no
        // result and is not shown as done.
        if (!e.accepted) return;
        b.downloaded = true;
        // The block becomes programmed only if its erase or check did not fail earlier.
        if (b.check != "failed" && b.erase != "failed") b.result = "programmed";
        transfer.seconds = secs;
        view = transfer;
    }
    if (sink.transferDone) sink.transferDone(view);
}

void RunRecord::onEnding() {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen || endingPhase >= 0) return;
    // Only the first RunEnding is kept; its index is the phase current at that moment.
    endingPhase = static_cast<int>(facts.phases.size()) - 1;
}

void RunRecord::onPackagesUnpacked() {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen || facts.phases.empty()) return;
    const int phase = static_cast<int>(facts.phases.size()) - 1;
    // An error line already logged in the current phase is moved aside as the unpacking's, so it
    // no longer counts as that phase's first error; if it was also the run's first error, that is
    // cleared so a later line can take its place.
    for (auto it = phaseErrors.begin(); it != phaseErrors.end(); ++it) {
        if (it->first != phase) continue;
        unpackingPhase = phase;
        unpackingError = it->second;
        phaseErrors.erase(it);
        if (facts.firstError == unpackingError) facts.firstError.clear();
        return;
    }
}

void RunRecord::onError(const char* message) {
    if (message == nullptr) return;
    std::lock_guard<std::mutex> guard(lock);
    // Lines logged after the ending was told are ignored; otherwise the run's first error is kept,
    // and in each phase only its first line.
    if (frozen || endingPhase >= 0) return;
    const int phase = static_cast<int>(facts.phases.size()) - 1;
    lastErrorPhase = phase;
    if (facts.firstError.empty()) facts.firstError = message;
    for (const auto& e : phaseErrors) {
        if (e.first == phase) return;
    }
    if (phaseErrors.size() < kMaxPhases) phaseErrors.emplace_back(phase, message);
}

RunFacts RunRecord::finish(int exitStatus) {
    RunFacts copy;
    {
        std::lock_guard<std::mutex> guard(lock);
        // freeze acts only once, so a second finish returns the same facts with the first exit
        // status.
        freeze(exitStatus);
        copy = facts;
    }
    unlisten();
    return copy;
}

void RunRecord::freeze(int exitStatus) {
    if (frozen) return;
    frozen = true;
    facts.exitStatus = exitStatus;
    facts.endWall = std::time(nullptr);
    facts.seconds = now();
    for (size_t i = 0; i < facts.phases.size(); ++i) {
        // Each phase lasts until the next one starts, the last until the end: starts at 0, 2.5 and
        // 10 s in a 12 s run give 2.5, 7.5 and 2 s.
        const double end = i + 1 < facts.phases.size() ? facts.phases[i + 1].start : facts.seconds;
        facts.phases[i].duration = end - facts.phases[i].start;
    }
    // A download still open at the end is charged up to the end of the run.
    if (transferring) {
        BlockFacts& b = blockFacts(transfer.block);
        const double secs = facts.seconds - transferStart;
        b.downloadSeconds += secs;
        facts.downloadSeconds += secs;
        transferring = false;
    }
    // Exit statuses 0 and 1 count as success and leave failedStep empty.
    const bool success = exitStatus == 0 || exitStatus == 1;
    if (success) return;
    // The failed step: a signal interrupts the current phase; an ending the procedure told
    // names the phase it was taken in; otherwise (a failure before the procedure ran) the
    // phase of the latest error line.
    const int last = static_cast<int>(facts.phases.size()) - 1;
    int phase = lastErrorPhase;
    if (exitStatus > 9) {
        phase = last;
    } else if (endingPhase >= 0) {
        phase = endingPhase;
    }
    // With no error line and no ending told, the failure falls on the last phase; with no phases
    // at all, no step is named.
    if (phase < 0) phase = last;
    if (phase >= 0) {
        facts.failedStep = facts.phases[phase].name;
        facts.failedBlock = facts.phases[phase].block;
        bool found = false;
        for (const auto& e : phaseErrors) {
            if (e.first == phase) {
                facts.firstError = e.second;
                found = true;
            }
        }
        // The unpacking's line stands only when its phase is the failed one and had no other
        // error.
        if (!found && phase == unpackingPhase) facts.firstError = unpackingError;
        if (exitStatus > 9) {
            // The signal decided the ending: only an error line of the step it interrupted
            // tells more, never one of an earlier step nor the unpacking's.
            if (!found && phase != unpackingPhase) facts.firstError.clear();
        } else if (facts.firstError.empty()) {
            // For an ending not caused by a signal, the run's first error is kept; only when that
            // is empty does the unpacking's line fill in, which may itself be empty.
            facts.firstError = unpackingError;
        }
    }
    // A configuration error ends the run before it talks to the ECU.
    if (exitStatus == 2) {
        facts.failedStep = "configuration";
        facts.failedBlock = -1;
    }
    const std::string& step = facts.failedStep;
    // Every non-skipped entry of the failed block is marked failed; failedBlock -1 matches the
    // entry for data outside blocks.
    if (step == "erase" || step == "download" || step == "check_memory") {
        for (auto& b : facts.blocks) {
            if (b.block == facts.failedBlock && b.decision != "skip") b.result = "failed";
        }
    }
}

}  // namespace station
