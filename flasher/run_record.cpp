#include "flasher/run_record.h"

#include <cstring>
#include <utility>

#include "events/event_bus.h"
#include "flasher/cfg.h"
#include "flasher/flash_seq.h"
#include "flasher/status_events.h"
#include "odx/odx.h"
#include "uds/uds_events.h"

namespace station {

namespace {

constexpr uint8_t kNoBlock = 255;
constexpr size_t kMaxPhases = 512;  // a run has a few dozen; a bound against odd loops

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Text of a fixed-size character field of the identification store, up to its terminator.
std::string field(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return std::string(text, n);
}

// The PDX archive an ODX-F file was unpacked from: the directory right below "Unpacked".
std::string packageOf(const std::string& odxPath) {
    const std::string marker = "/Unpacked/";
    const size_t at = odxPath.rfind(marker);
    if (at == std::string::npos) return {};
    const size_t from = at + marker.size();
    const size_t slash = odxPath.find('/', from);
    return slash == std::string::npos ? std::string() : odxPath.substr(from, slash - from);
}

// Registers fn for events of type T; the record never claims an event as handled.
template <typename T, typename Fn>
void listenTo(int token, Fn fn) {
    eventBus.listen<T>(token, [fn](const T& event) {
        fn(event);
        return false;
    });
}

// Logged error lines that only frame an ending (the banners), not a cause.
bool isBanner(const char* message) { return std::strncmp(message, "     *", 6) == 0; }

}  // namespace

std::string phaseText(const std::string& name, int block) {
    const std::string b = block >= 0 ? " block " + std::to_string(block) : std::string(" data");
    if (name == "connect") return "Waiting for the ECU";
    if (name == "choose_file") return "Unpacking packages and choosing the ODX-F file";
    if (name == "read_identifications") return "Reading identifications";
    if (name == "extended_session") return "Extended session";
    if (name == "programming_session") return "Programming session";
    if (name == "session") return "Session change";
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

RunRecord::~RunRecord() { unlisten(); }

void RunRecord::unlisten() {
    if (token != -1) eventBus.unlistenAll(token);
    token = -1;
}

double RunRecord::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
}

void RunRecord::start(const std::string& banner, DisplaySink displaySink) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock);
        sink = std::move(displaySink);
        startTime = std::chrono::steady_clock::now();
        facts.banner = banner;
        facts.startWall = std::time(nullptr);
        facts.readIdentsOnly = CFG_boOnlyReadIdents();
        facts.transport = CFG_boIsUseEthRequest() ? "doip" : "can";
        facts.datflashPath = CFG_strGetDatflashPath();
        text = enterPhase("connect", -1);
    }
    token = eventBus.newToken();
    listenTo<UdsRequestSent>(token, [this](const UdsRequestSent& e) { onRequest(e.request, e.length); });
    listenTo<UdsAnswerReceived>(token,
                                [this](const UdsAnswerReceived& e) { onAnswer(e.sid, e.result, e.answer, e.length); });
    listenTo<OpeningODXFile>(token, [this](const OpeningODXFile&) { onOpeningFile(); });
    listenTo<FlashingStarted>(token, [this](const FlashingStarted&) { onFlashingStarted(); });
    listenTo<FlashingFinished>(token, [this](const FlashingFinished&) { onFlashingEnded(); });
    listenTo<FlashingFailed>(token, [this](const FlashingFailed&) { onFlashingEnded(); });
    listenTo<PackagesUnpacked>(token, [this](const PackagesUnpacked&) { onPackagesUnpacked(); });
    listenTo<IdentificationsRead>(token, [this](const IdentificationsRead&) { onIdentificationsRead(); });
    if (sink.phase && !text.empty()) sink.phase(text);
}

std::string RunRecord::enterPhase(const std::string& name, int block) {
    if (!facts.phases.empty() && facts.phases.back().name == name && facts.phases.back().block == block) return {};
    if (facts.phases.size() >= kMaxPhases) return {};
    PhaseSpan span;
    span.name = name;
    span.block = block;
    span.start = now();
    facts.phases.push_back(span);
    return phaseText(name, block);
}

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

Identifications RunRecord::readIdentifications() const {
    Identifications id;
    if (FLASH__boVWSparePartNumberValid)
        id.sparePartNumber = field(FLASH__acVWSparePartNumber, sizeof FLASH__acVWSparePartNumber);
    if (FLASH__boVWSoftwareVersionNumberValid)
        id.softwareVersion = field(FLASH__acVWSoftwareVersionNumber, sizeof FLASH__acVWSoftwareVersionNumber);
    if (FLASH__boVWEcuHardwareNumValid)
        id.hardwareNumber = field(FLASH__acVWEcuHardwareNum, sizeof FLASH__acVWEcuHardwareNum);
    if (FLASH__boVWEcuHardwareVersionNumValid)
        id.hardwareVersion = field(FLASH__acVWEcuHardwareVersionNum, sizeof FLASH__acVWEcuHardwareVersionNum);
    if (FLASH__boECUConsistentValid) id.consistent = FLASH__boECUConsistent ? 1 : 0;
    const int n = FLASH__u8SwBlockNo < FLASH_MAX_SW_BLOCKS ? FLASH__u8SwBlockNo : FLASH_MAX_SW_BLOCKS;
    for (int i = 0; i < n; ++i) {
        EcuBlockState s;
        s.version = field(FLASH__astSwBlock[i].acBlockVersion, sizeof FLASH__astSwBlock[i].acBlockVersion);
        s.state = FLASH__astSwBlock[i].u8ProgState;
        id.blocks.push_back(s);
    }
    return id;
}

// The chosen file, its blocks and the decision for each, while the document is still open.
void RunRecord::takeFileFacts() {
    if (facts.odxFile.empty()) {
        facts.odxFile = ODX_pcGetOdxFilePath();
        facts.package = packageOf(facts.odxFile);
    }
    if (facts.odxFile.empty()) return;
    const ODX__tsEcuVer& file = FLASH__sOdxBlockVersion;
    facts.fileSoftwareVersion = field(file.acEcuVersion, sizeof file.acEcuVersion);
    const bool forced = CFG_boForceUpdate() || CFG_boPartialFlashDisabled() ||
                        (FLASH__boECUConsistentValid && !FLASH__boECUConsistent);
    const int count = file.u8BlockCount < ODX_MAX_BLOCKS ? file.u8BlockCount : ODX_MAX_BLOCKS;
    for (int j = 0; j < count; ++j) {
        BlockFacts& b = blockFacts(j);
        b.fileVersion = field(file.aacBlockVersion[j], sizeof file.aacBlockVersion[j]);
        if (file.aboProgramBlock[j] == 0) {
            b.decision = "skip";
            b.result = "skipped";
        } else {
            b.decision = forced ? "force" : "program";
        }
        // The ECU block that carries this file block's version: 3 header bytes, 4 per block.
        const int32_t pos = file.ai32BytePos[j];
        const int k = pos >= 3 ? (pos - 3) / 4 : -1;
        if (blockVersionsSeen && k >= 0 && k < FLASH__u8SwBlockNo && k < FLASH_MAX_SW_BLOCKS)
            b.ecuVersionBefore = field(FLASH__astSwBlock[k].acBlockVersion, sizeof FLASH__astSwBlock[k].acBlockVersion);
    }
}

void RunRecord::onOpeningFile() {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (frozen) return;
        text = enterPhase("choose_file", -1);
    }
    if (sink.phase && !text.empty()) sink.phase(text);
}

void RunRecord::onFlashingStarted() {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
    flashingStarted = true;
    facts.identsBeforeTaken = true;
    facts.before = readIdentifications();
    facts.before.blocksRead = blockVersionsSeen;
    if (!facts.readIdentsOnly) takeFileFacts();
}

void RunRecord::onPackagesUnpacked() {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen || facts.phases.empty()) return;
    const int phase = static_cast<int>(facts.phases.size()) - 1;
    for (auto it = phaseErrors.begin(); it != phaseErrors.end(); ++it) {
        if (it->first != phase) continue;
        unpackingPhase = phase;
        unpackingError = it->second;
        phaseErrors.erase(it);
        if (facts.firstError == unpackingError) facts.firstError.clear();
        return;
    }
}

void RunRecord::onIdentificationsRead() {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
    // Before the reset: what the ECU had ("before"); the reading after the reset is taken as
    // "after" when the run ends.
    if (resetSeen) return;
    facts.identsBeforeTaken = true;
    facts.before = readIdentifications();
    facts.before.blocksRead = blockVersionsSeen;
}

void RunRecord::onFlashingEnded() {
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
    if (!flashingStarted) {
        // Software current or no usable file: the identifications read so far are the "before".
        facts.identsBeforeTaken = true;
        facts.before = readIdentifications();
        facts.before.blocksRead = blockVersionsSeen;
        if (!facts.readIdentsOnly) takeFileFacts();
        return;
    }
    // "After" means read again after the reset that follows programming; an error
    // ending's reset is followed by no reading.
    if (!readAfterReset) return;
    facts.identsAfterTaken = true;
    facts.after = readIdentifications();
    facts.after.blocksRead = blocksReadAfterReset;
    if (!blocksReadAfterReset) facts.after.blocks.clear();
    const ODX__tsEcuVer& file = FLASH__sOdxBlockVersion;
    for (auto& b : facts.blocks) {
        if (b.block < 0 || b.block >= ODX_MAX_BLOCKS || !blocksReadAfterReset) continue;
        const int32_t pos = file.ai32BytePos[b.block];
        const int k = pos >= 3 ? (pos - 3) / 4 : -1;
        if (k >= 0 && k < FLASH__u8SwBlockNo && k < FLASH_MAX_SW_BLOCKS)
            b.ecuVersionAfter = field(FLASH__astSwBlock[k].acBlockVersion, sizeof FLASH__astSwBlock[k].acBlockVersion);
    }
}

void RunRecord::onRequest(const uint8_t* req, uint32_t len) {
    if (req == nullptr || len == 0) return;
    const uint8_t sid = req[0];
    // Tester present, communication control and DTC setting frame the run; they are no phase.
    if (sid == 0x3E || sid == 0x28 || sid == 0x85) return;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (frozen) return;
        const int cmdBlock = FLASH__stFlashCmd.u8BlockNo == kNoBlock ? -1 : FLASH__stFlashCmd.u8BlockNo;
        switch (sid) {
            case 0x10: {
                const uint8_t sub = len > 1 ? (req[1] & 0x7F) : 0;
                text = enterPhase(sub == 0x03 ? "extended_session" : sub == 0x02 ? "programming_session" : "session", -1);
                break;
            }
            case 0x22:
                // Identifications read to choose the file belong to that choice.
                if (facts.phases.back().name != "choose_file") text = enterPhase("read_identifications", -1);
                break;
            case 0x27:
                text = enterPhase("security_access", -1);
                break;
            case 0x2E:
                text = enterPhase(len > 2 && be16(req + 1) == 0xF15A ? "fingerprint" : "write_identification", -1);
                break;
            case 0x11:
                resetSeen = true;
                text = enterPhase("reset", -1);
                break;
            case 0x31: {
                const uint16_t rid = len > 3 ? be16(req + 2) : 0;
                if (rid == 0xFF00) {
                    text = enterPhase("erase", cmdBlock);
                    eraseStart = now();
                } else if (rid == 0x0202) {
                    text = enterPhase("check_memory", cmdBlock);
                    checkStart = now();
                } else if (rid == 0xC010) {
                    if ((req[1] & 0x7F) == 0x01) text = enterPhase("update_execution", -1);
                } else if (rid == 0xFF01) {
                    text = enterPhase("dependencies", -1);
                } else if (rid == 0x0203) {
                    text = enterPhase("preconditions", -1);
                }
                break;
            }
            case 0x34: {
                text = enterPhase("download", cmdBlock);
                BlockFacts& b = blockFacts(cmdBlock);
                const uint32_t total =
                    FLASH__stFlashCmd.u32MemSizeComp != 0 ? FLASH__stFlashCmd.u32MemSizeComp : FLASH__stFlashCmd.u32MemSize;
                b.bytesTotal += total;
                transferring = true;
                transferStart = now();
                transfer = TransferView{};
                transfer.block = cmdBlock;
                if (cmdBlock >= 0) ++downloads;
                transfer.ordinal = downloads;
                int planned = 0;
                for (const auto& f : facts.blocks) {
                    if (f.block >= 0 && f.decision != "skip") ++planned;
                }
                transfer.planned = planned;
                transfer.total = total;
                break;
            }
            case 0x36:
                pendingChunk = len >= 2 ? len - 2 : 0;
                break;
            default:
                break;
        }
    }
    if (sink.phase && !text.empty()) sink.phase(text);
}

void RunRecord::onAnswer(uint8_t sid, int result, const uint8_t* answer, uint16_t length) {
    if (sid == 0x3E || sid == 0x28 || sid == 0x85) return;
    TransferView view;
    bool progress = false;
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (frozen) return;
        const bool ok = result == 0;
        if (sid == 0x36 && transferring && ok) {
            transfer.done += pendingChunk;
            transfer.seconds = now() - transferStart;
            BlockFacts& b = blockFacts(transfer.block);
            b.bytes += pendingChunk;
            facts.bytesDownloaded += pendingChunk;
            pendingChunk = 0;
            view = transfer;
            progress = true;
        } else if (sid == 0x37 && transferring) {
            transferring = false;
            const double secs = now() - transferStart;
            BlockFacts& b = blockFacts(transfer.block);
            b.downloadSeconds += secs;
            facts.downloadSeconds += secs;
            if (ok) {
                b.downloaded = true;
                if (b.check != "failed" && b.erase != "failed") b.result = "programmed";
            }
            transfer.seconds = secs;
            view = transfer;
            done = ok;
        } else if (sid == 0x22 && ok) {
            if (resetSeen) readAfterReset = true;
            if (answer != nullptr && length >= 3 && be16(answer + 1) == 0xF1AB) {
                blockVersionsSeen = true;
                if (resetSeen) blocksReadAfterReset = true;
            }
        } else if (sid == 0x31 && !facts.phases.empty()) {
            // 71 01 <routine id> <status>: erase and check memory report status 0 for success.
            const PhaseSpan& cur = facts.phases.back();
            const bool passed = ok && answer != nullptr && length >= 5 && answer[4] == 0;
            if (cur.name == "erase") {
                BlockFacts& b = blockFacts(cur.block);
                b.erase = passed ? "passed" : "failed";
                b.eraseSeconds += now() - eraseStart;
                if (!passed) b.result = "failed";
            } else if (cur.name == "check_memory") {
                BlockFacts& b = blockFacts(cur.block);
                b.check = passed ? "passed" : "failed";
                b.checkSeconds += now() - checkStart;
                if (!passed) b.result = "failed";
            }
        }
    }
    if (progress && sink.transfer) sink.transfer(view);
    if (done && sink.transferDone) sink.transferDone(view);
}

void RunRecord::onError(const char* message) {
    if (message == nullptr || isBanner(message)) return;
    std::lock_guard<std::mutex> guard(lock);
    if (frozen) return;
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
        freeze(exitStatus);
        copy = facts;
    }
    unlisten();
    return copy;
}

void RunRecord::freeze(int exitStatus) {
    if (!frozen) {
        frozen = true;
        facts.exitStatus = exitStatus;
        facts.endWall = std::time(nullptr);
        facts.seconds = now();
        for (size_t i = 0; i < facts.phases.size(); ++i) {
            const double end = i + 1 < facts.phases.size() ? facts.phases[i + 1].start : facts.seconds;
            facts.phases[i].duration = end - facts.phases[i].start;
        }
        if (transferring) {
            BlockFacts& b = blockFacts(transfer.block);
            const double secs = facts.seconds - transferStart;
            b.downloadSeconds += secs;
            facts.downloadSeconds += secs;
            transferring = false;
        }
        const bool success = exitStatus == 0 || exitStatus == 1;
        if (!success) {
            // The failed step: the phase of the latest error line before the end (a signal
            // interrupts the current phase), with the first error line logged in it.
            int phase = lastErrorPhase;
            const bool bySignal = exitStatus > 9;
            const auto hasError = [this](int p) {
                for (const auto& e : phaseErrors) {
                    if (e.first == p) return true;
                }
                return false;
            };
            // An error ending resets the ECU right after the failed step; a reset that fails
            // then does not hide the step that failed before it.
            if (!bySignal && phase > 0 && facts.phases[phase].name == "reset" && hasError(phase - 1)) --phase;
            if (bySignal || phase < 0) phase = static_cast<int>(facts.phases.size()) - 1;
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
                if (!found && phase == unpackingPhase) facts.firstError = unpackingError;
                if (facts.firstError.empty()) facts.firstError = unpackingError;
            }
            // A configuration error ends the run before it talks to the ECU.
            if (exitStatus == 2) {
                facts.failedStep = "configuration";
                facts.failedBlock = -1;
            }
            const std::string& step = facts.failedStep;
            if (step == "erase" || step == "download" || step == "check_memory") {
                for (auto& b : facts.blocks) {
                    if (b.block == facts.failedBlock && b.decision != "skip") b.result = "failed";
                }
            }
        }
    }
}

}  // namespace station
