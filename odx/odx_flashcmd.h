// One flash command as the ODX-F reader hands it to the flash procedure and the
// transfer routines: erase, download, check memory, update execution, finish.
#pragma once

#include <cstdint>

// Kind of a flash command (32-bit).
enum ODX_tenFlashCmd : int32_t {
    ODX_CMD_DOWNLOAD = 0,          // RequestDownload, TransferData, RequestTransferExit of one block
    ODX_CMD_ERASE = 1,             // erase a memory area (erase routine)
    ODX_CMD_CHECK_MEMORY = 2,      // check the downloaded data against a signature/checksum
    ODX_CMD_UPDATE_EXECUTION = 3,  // update-execution step, once after all blocks
    ODX_CMD_FINISH = 4,            // end of the list: programming finished
    ODX_CMD_ERROR = 5,             // no valid command (also the kind of an empty read)
};

// VW 80126 version of the document (32-bit).
enum ODX_tenVW80126Version : int32_t {
    ODX_VW80126_BELOW_2 = 0,  // below 2 or not determined
    ODX_VW80126_2_OR_HIGHER = 1,  // 2.0.0 or higher: check memory carries only the signature
};

// Where the bytes of a download are: in memory, or in a data file of the package with its
// size. Owned by the command list (freed with it); copies of a command share them.
enum ODX_tenBlockData : uint8_t {
    ODX_DATA_NONE = 0,    // no bytes (not a download)
    ODX_DATA_MEMORY = 1,  // pu8Bytes holds them
    ODX_DATA_FILE = 2,    // the file pcFile holds them
};
struct ODX_tstBlockData {
    ODX_tenBlockData enKind = ODX_DATA_NONE;
    uint8_t* pu8Bytes = nullptr;  // ODX_DATA_MEMORY: the bytes
    char* pcFile = nullptr;       // ODX_DATA_FILE: the path of the data file
    uint32_t u32Size = 0;         // number of bytes: the download's transfer size
};

// Reads a block's bytes into a caller's buffer, chunk by chunk. A data file is open only
// between ODX_boOpenBlockData and ODX_vCloseBlockData and is read straight into the buffer,
// so a block of any size costs no memory of its own.
struct ODX_tstBlockReader {
    const ODX_tstBlockData* pstData = nullptr;
    int iFd = -1;
    uint32_t u32Offset = 0;
};
// The texts a data file that cannot be used is logged with, wherever that is found (station
// scripts look for them): "UDS: Can't open file %s" and "UDS: file %s has size %lld but
// requested were %llu".
void ODX_vLogDataFileUnopenable(const char* file);
void ODX_vLogDataFileSize(const char* file, unsigned long long actual, unsigned long long requested);
// Starts reading pstData from its first byte; a file is opened and must hold exactly u32Size
// bytes (failures logged).
bool ODX_boOpenBlockData(ODX_tstBlockReader* reader);
// Fills buffer with exactly the next count bytes; false when they cannot be had.
bool ODX_boReadBlockData(ODX_tstBlockReader* reader, uint8_t* buffer, uint32_t count);
// Ends the reading (closes the file); harmless when nothing is open.
void ODX_vCloseBlockData(ODX_tstBlockReader* reader);
// The reader in the shape of a transfer routine's chunk source: a record of a context and
// open, read and close functions that take it (UDS_tstChunkSource), filled by its user.
template <typename Source>
Source ODX_stChunkSourceOf(ODX_tstBlockReader* reader) {
    Source source{};
    source.context = reader;
    source.open = [](void* r) { return ODX_boOpenBlockData(static_cast<ODX_tstBlockReader*>(r)); };
    source.read = [](void* r, uint8_t* buffer, uint32_t count) {
        return ODX_boReadBlockData(static_cast<ODX_tstBlockReader*>(r), buffer, count);
    };
    source.close = [](void* r) { ODX_vCloseBlockData(static_cast<ODX_tstBlockReader*>(r)); };
    return source;
}

// One command. A new record has every number 0, no data, ALFID 0 and block number 0;
// the builders set what their command needs.
struct ODX_tstFlashcmdParam {
    ODX_tenFlashCmd enFlashCmd = ODX_CMD_ERROR;
    // Data format byte: compression method in the high nibble, encryption in the low nibble.
    uint8_t u8CompEncMethod = 0;
    uint32_t u32MemAddress = 0;
    // Uncompressed size of the memory area in bytes.
    uint32_t u32MemSize = 0;
    // Compressed size in bytes; 0 if not compressed or not given.
    uint32_t u32MemSizeComp = 0;
    // Number of signature bytes in pu8Data (check-memory commands).
    uint16_t u16SigLength = 0;
    // Check memory: the signature bytes, owned by the command list (malloc'ed, freed with the
    // list); else nullptr.
    uint8_t* pu8Data = nullptr;
    // Download: its bytes.
    ODX_tstBlockData stData;
    // addressAndLengthFormatIdentifier: size-field length high nibble, address low nibble.
    uint8_t u8Alfid = 0;
    // Logical software block index, 255 for no block.
    uint8_t u8BlockNo = 0;
    ODX_tenVW80126Version enVW80126Version = ODX_VW80126_BELOW_2;
};

// Transfer size of a download: the compressed size when it is given, else the uncompressed one.
inline uint32_t ODX_u32TransferSize(const ODX_tstFlashcmdParam& cmd) {
    return cmd.u32MemSizeComp != 0 ? cmd.u32MemSizeComp : cmd.u32MemSize;
}
