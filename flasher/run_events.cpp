// The procedure's side of the run events: each telling function publishes one event, taking
// what it carries from the procedure's own state (the identification store, the chosen file).
#include "flasher/run_events.h"

#include "events/event_bus.h"
#include "flasher/flash_seq.h"
#include "odx/odx.h"

namespace {

// Text of a fixed-size character field, up to its terminator.
std::string field(const char* text, size_t size) {
    // The scan stops at size, so a field filled to its end without a terminator yields at most
    // size characters.
    size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return std::string(text, n);
}

// Each text is copied only where its valid flag is set, so unread ones stay empty and consistent
// stays -1.
station::Identifications identificationsOfStore() {
    station::Identifications id;
    if (FLASH__boVWSparePartNumberValid)
        id.sparePartNumber = field(FLASH__acVWSparePartNumber, sizeof FLASH__acVWSparePartNumber);
    if (FLASH__boVWSoftwareVersionNumberValid)
        id.softwareVersion = field(FLASH__acVWSoftwareVersionNumber, sizeof FLASH__acVWSoftwareVersionNumber);
    if (FLASH__boVWEcuHardwareNumValid)
        id.hardwareNumber = field(FLASH__acVWEcuHardwareNum, sizeof FLASH__acVWEcuHardwareNum);
    if (FLASH__boVWEcuHardwareVersionNumValid)
        id.hardwareVersion = field(FLASH__acVWEcuHardwareVersionNum, sizeof FLASH__acVWEcuHardwareVersionNum);
    if (FLASH__boECUConsistentValid) id.consistent = FLASH__boECUConsistent ? 1 : 0;
    id.blocksRead = FLASH__boSwBlocksValid;
    if (id.blocksRead) {
        // A block count above FLASH_MAX_SW_BLOCKS is capped, so reading never goes past the
        // table's end.
        const int n = FLASH__u8SwBlockNo < FLASH_MAX_SW_BLOCKS ? FLASH__u8SwBlockNo : FLASH_MAX_SW_BLOCKS;
        for (int i = 0; i < n; ++i) {
            station::EcuBlockState s;
            s.version = field(FLASH__astSwBlock[i].acBlockVersion, sizeof FLASH__astSwBlock[i].acBlockVersion);
            s.state = FLASH__astSwBlock[i].u8ProgState;
            id.blocks.push_back(s);
        }
    }
    return id;
}

// The ECU's version of block j of the open file, when the ECU's block table was read and
// holds the block the file names; else empty.
std::string ecuVersionOfFileBlock(int j) {
    if (!FLASH__boSwBlocksValid) return {};
    int k = -1;
    // The file's block j is matched to an ECU block through the byte position the file gives for
    // it; k receives that ECU block's index.
    const FLASH_tstSwBlock* block = FLASH__pstEcuBlockByBytePos(FLASH__sOdxBlockVersion.ai32BytePos[j], &k);
    // A match at or beyond the count the ECU reported counts as not read.
    if (block == nullptr || k >= FLASH__u8SwBlockNo) return {};
    return field(block->acBlockVersion, sizeof block->acBlockVersion);
}

}  // namespace

// The event keeps the name pointer itself, so name must stay valid while listeners use it.
void FLASH_vTellPhase(const char* name, int block) { eventBus.notify(station::PhaseEntered{name, block}); }

void FLASH_vTellFileChosen(bool forced) {
    station::FileChosen chosen;
    chosen.odxFile = ODX_pcGetOdxFilePath();
    // No event is published while no ODX-F file path is known.
    if (chosen.odxFile.empty()) return;
    chosen.package = ODX_strGetOdxPackage();
    const ODX__tsEcuVer& file = FLASH__sOdxBlockVersion;
    chosen.softwareVersion = field(file.acEcuVersion, sizeof file.acEcuVersion);
    for (int j = 0; j < FLASH__iFileBlockCount(); ++j) {
        station::BlockChoice b;
        b.block = j;
        // A block the file does not mark for programming is "skip" even when forced; otherwise
        // forced chooses "force" over "program".
        b.decision = file.aboProgramBlock[j] == 0 ? "skip" : forced ? "force" : "program";
        b.fileVersion = field(file.aacBlockVersion[j], sizeof file.aacBlockVersion[j]);
        b.ecuVersion = ecuVersionOfFileBlock(j);
        chosen.blocks.push_back(b);
    }
    eventBus.notify(chosen);
}

void FLASH_vTellIdentifications(bool afterProgramming) {
    station::IdentificationsTaken taken;
    taken.afterProgramming = afterProgramming;
    taken.identifications = identificationsOfStore();
    // One entry per file block in file order, empty where the block table was not read or lacks
    // that block.
    for (int j = 0; j < FLASH__iFileBlockCount(); ++j) taken.ecuVersionOfFileBlock.push_back(ecuVersionOfFileBlock(j));
    eventBus.notify(taken);
}

void FLASH_vTellStepEnded(const char* step, int block, bool passed) {
    eventBus.notify(station::StepEnded{step, block, passed});
}

void FLASH_vTellDownloadBegun(int block, unsigned long long bytes) {
    eventBus.notify(station::DownloadBegun{block, bytes});
}

void FLASH_vTellDownloadEnded(int block, bool accepted) { eventBus.notify(station::DownloadEnded{block, accepted}); }

// Published as the procedure takes an ending, carrying the result that becomes the exit code.
void FLASH_vTellEnding(int result) { eventBus.notify(station::RunEnding{result}); }
