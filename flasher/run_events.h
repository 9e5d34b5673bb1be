// What the flash procedure tells an observer of the run (the run record): typed events on the
// process-wide bus, published on the procedure's thread as each thing happens. The procedure
// says which phase it enters, which ODX-F file it chose and what it decided for each block,
// how each erase, download and check ended, what identifications it read, and how the run
// ends. An observer needs nothing else of the procedure; with no listener a publish does
// nothing. The bytes of a download come from the transfer routine (UdsTransferDataAccepted).
#pragma once

#include <string>
#include <vector>

#include "events/event_bus.h"

namespace station {

// One software block as the ECU reported it.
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

// The procedure enters a phase: a machine name ("erase", "download", ...) and the block of
// the ODX-F file it concerns (-1: none, or data outside any block such as a flash driver).
struct PhaseEntered {
    const char* name;
    int block;
};

// One block of the chosen ODX-F file and the decision for it.
struct BlockChoice {
    int block = 0;
    std::string decision;  // "program", "force" or "skip"
    std::string fileVersion;
    std::string ecuVersion;  // the ECU's version of the block when it was read, else empty
};

// The ODX-F file the run uses, once the file choice has decided.
struct FileChosen {
    std::string odxFile;
    std::string package;  // PDX archive it was unpacked from, empty if none
    std::string softwareVersion;
    std::vector<BlockChoice> blocks;
};

// Identifications the procedure has read: before programming (the last reading before it
// wins) or after it. ecuVersionOfFileBlock holds, for each block of the ODX-F file, the ECU's
// version of that block in this reading (empty when the block table was not read).
struct IdentificationsTaken {
    bool afterProgramming = false;
    Identifications identifications;
    std::vector<std::string> ecuVersionOfFileBlock;
};

// An erase or a check of a block has ended.
struct StepEnded {
    const char* step;  // "erase" or "check_memory"
    int block;
    bool passed;
};

// A download begins: the bytes it is to carry.
struct DownloadBegun {
    int block;
    unsigned long long bytes;
};

// A download has ended; accepted: the ECU took all of it.
struct DownloadEnded {
    int block;
    bool accepted;
};

// Registers fn for events of type T for an observer of the run (the run record, the events
// stream): an observer never claims an event as handled, so every observer sees every event.
template <typename T, typename Fn>
void observe(int token, Fn fn) {
    eventBus.listen<T>(token, [fn](const T& event) {
        fn(event);
        return false;
    });
}

// The procedure takes one of its endings with this result; what it does and logs from here on
// (restoring communication, the reset of an error ending, the banner) belongs to the ending.
struct RunEnding {
    int result;
};

}  // namespace station

// Publishing, for the procedure.
void FLASH_vTellPhase(const char* name, int block = -1);
// The file choice has decided; forced: every block is programmed whatever the ECU holds (the
// force option, partial flashing off, or an inconsistent ECU).
void FLASH_vTellFileChosen(bool forced);
void FLASH_vTellIdentifications(bool afterProgramming);
void FLASH_vTellStepEnded(const char* step, int block, bool passed);
void FLASH_vTellDownloadBegun(int block, unsigned long long bytes);
void FLASH_vTellDownloadEnded(int block, bool accepted);
void FLASH_vTellEnding(int result);
