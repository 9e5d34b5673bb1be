// The flash command list: classification of data blocks, command builders, flash data
// (inline or in a file beside the ODX-F file), the read cursor and the dump.
#include <libxml/tree.h>
#include <libxml/dict.h>
#include <libxml/globals.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "logging/cnv.h"
#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/odx_values.h"
#include "odx/pdx.h"

namespace fs = std::filesystem;

namespace {

// One node of the singly linked command list; the node owns cmd, which ODX__vFreeFlashCmdList
// frees together with it.
struct ODX__tstCmdNode {
    ODX_tstFlashcmdParam* cmd;
    ODX__tstCmdNode* next;
};

// Head, tail (for appending in constant time) and read cursor. All three are nullptr for an empty
// list, and a nullptr cursor means the next read starts at the head.
ODX__tstCmdNode* ODX__pstCommandList = nullptr;
ODX__tstCmdNode* ODX__pstCommandTail = nullptr;
ODX__tstCmdNode* ODX__pstCurrentCmdInList = nullptr;

// Set by ODX__boBuildFlashCmd: the block just built is downloaded into RAM (driver type).
bool boLastBlockIsDriver = false;

// A memory area a block erases or writes.
struct Area {
    // Data block ID; it lets a block's own erase and download overlap each other.
    std::string id;
    // True for a download; only downloads are protected against a later overlap.
    bool download;
    // Both bounds are inclusive: an area of 0x100 bytes at 0x8000 runs from 0x8000 to 0x80FF.
    uint32_t first;
    uint32_t last;
};

// Logical blocks must not touch memory another block has already written: an erase or a
// download that overlaps (or starts at) an earlier block's download would destroy what that
// block programmed. An erase ahead of another block's download (an ERASE block before the
// DATA blocks it clears) is the usual order and stays allowed. Driver-type blocks are loaded
// into RAM, run and replaced, and take no part.
bool boAreasApart(const std::vector<Area>& areas) {
    // Each area is compared with every area recorded before it, so order matters: a is the earlier
    // area, b the later one. Example: a download of block A at 0x1000-0x1FFF followed by an erase
    // of block B at 0x1800-0x27FF is refused. The same erase listed before A's download passes,
    // because an erase in the earlier place is skipped.
    for (size_t k = 0; k < areas.size(); ++k) {
        for (size_t j = 0; j < k; ++j) {
            const Area& a = areas[j];
            const Area& b = areas[k];
            if (!a.download || a.id == b.id || b.last < a.first || a.last < b.first) continue;
            LOG_vError("ODX: Blocks %s (0x%08X-0x%08X) and %s (0x%08X-0x%08X) overlap: package refused", a.id.c_str(),
                       a.first, a.last, b.id.c_str(), b.first, b.last);
            return false;
        }
    }
    return true;
}

// The address and sizes of a command must fit the fields its ALFID gives them in the UDS
// request, and the memory area must not wrap past the end of the 32-bit address space.
bool boFieldsFit(const ODX_tstFlashcmdParam* c, const char* id) {
    // The check-memory routine's record has a format of its own (its default ALFID gives no
    // size length), so only erase and download fields are held to their ALFID here.
    const bool addressAndSize = c->enFlashCmd != ODX_CMD_CHECK_MEMORY;
    if (addressAndSize) {
        // The low nibble gives the address bytes and the high nibble the size bytes. ALFID 0x24
        // allows a four-byte address but a size of at most two bytes, so a size of 0x10000 is
        // refused.
        const unsigned addressBytes = c->u8Alfid & 0x0F;
        const unsigned sizeBytes = c->u8Alfid >> 4;
        if (!ODX_boFitsBytes(c->u32MemAddress, addressBytes)) {
            LOG_vError("ODX: Address 0x%08X of %s does not fit the %u address bytes of ALFID 0x%02X", c->u32MemAddress,
                       id, addressBytes, c->u8Alfid);
            return false;
        }
        // Both the uncompressed and the compressed size are held to the size length; the log shows
        // the larger of the two.
        if (!ODX_boFitsBytes(c->u32MemSize, sizeBytes) || !ODX_boFitsBytes(c->u32MemSizeComp, sizeBytes)) {
            LOG_vError("ODX: Size %u of %s does not fit the %u size bytes of ALFID 0x%02X",
                       c->u32MemSize > c->u32MemSizeComp ? c->u32MemSize : c->u32MemSizeComp, id, sizeBytes,
                       c->u8Alfid);
            return false;
        }
    }
    // Computed in 64 bits: 0xFFFFF000 + 0x1000 ends exactly at the top and passes, while
    // 0xFFFFF000 + 0x2000 is refused.
    if (uint64_t{c->u32MemAddress} + c->u32MemSize > (uint64_t{1} << 32)) {
        LOG_vError("ODX: Memory area 0x%08X + %u of %s wraps past the 32-bit address space", c->u32MemAddress,
                   c->u32MemSize, id);
        return false;
    }
    // Applies to downloads only; an erase of size 0 passes here.
    if (c->enFlashCmd == ODX_CMD_DOWNLOAD && ODX_u32TransferSize(*c) == 0) {
        LOG_vError("ODX: Block %s has no data bytes", id);
        return false;
    }
    return true;
}

// Reads address, uncompressed size, method, compressed size and data of a download.
bool boFillDownload(ODX_tstFlashcmdParam* cmd, const char* id, bool withBlockNumber) {
    // Read in this order because ODX_u32TransferSize below is computed from the sizes and the
    // method already stored in cmd.
    if (!ODX__boGetSourceAddress(id, &cmd->u32MemAddress)) return false;
    if (!ODX__boGetUncompressedSize(id, &cmd->u32MemSize)) return false;
    if (!ODX__boGetEncryptionAndCompressionMethod(id, &cmd->u8CompEncMethod)) return false;
    cmd->u8Alfid = ODX__u8AlfidRequestDownload;
    cmd->u8BlockNo = withBlockNumber ? ODX__u8GetBlockNumber(id) : ODX_NO_BLOCK;
    // A missing compressed size is not an error; it is stored as 0.
    if (!ODX__boGetCompressedSize(id, &cmd->u32MemSizeComp)) cmd->u32MemSizeComp = 0;
    return ODX__boGetData(id, ODX_u32TransferSize(*cmd), &cmd->stData);
}

// Allocates, fills and checks a download. On any failure the command is freed and nullptr is
// returned, so the caller owns only a command that is returned. oomText must hold one %d for the
// size.
ODX_tstFlashcmdParam* pstBuildDownload(const char* id, bool withBlockNumber, const char* oomText) {
    ODX_tstFlashcmdParam* cmd = ODX__pstNewCmd(ODX_CMD_DOWNLOAD);
    if (cmd == nullptr) {
        LOG_vError(oomText, static_cast<int>(sizeof(ODX_tstFlashcmdParam)));
        return nullptr;
    }
    if (!boFillDownload(cmd, id, withBlockNumber) || !boFieldsFit(cmd, id)) {
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    return cmd;
}

void vLogAccepted(const char* tag, const ODX_tstFlashcmdParam* cmd, const char* id) {
    LOG_vInfo("ODX: %s Alfid:%02X BN:%3d %s", tag, cmd->u8Alfid, cmd->u8BlockNo, id);
}

// Appends a download and the check memory of its signature. A block without security
// method, or whose signature cannot be built, drops both: false.
bool boAddDownloadAndCheck(ODX_tstFlashcmdParam* download, const char* tag, const char* id) {
    // Ownership of download passes to this function: on success both commands go into the list,
    // and on refusal both are freed. A signature command of type ODX_CMD_ERROR stands for a block
    // without a security method.
    ODX_tstFlashcmdParam* sig = ODX__pstBuildSignature(id);
    if (sig == nullptr || sig->enFlashCmd == ODX_CMD_ERROR || !boFieldsFit(sig, id)) {
        if (sig != nullptr && sig->enFlashCmd != ODX_CMD_ERROR) LOG_vError("ODX: Check memory of %s refused", id);
        if (sig == nullptr) LOG_vError("ODX: Signature of %s cannot be built", id);
        ODX__vFreeCmd(download);
        ODX__vFreeCmd(sig);
        return false;
    }
    vLogAccepted(tag, download, id);
    ODX__vAddFlashCmd(download);
    // The check memory carries the block number of the download it checks.
    sig->u8BlockNo = download->u8BlockNo;
    vLogAccepted("SIG", sig, id);
    ODX__vAddFlashCmd(sig);
    return true;
}

}  // namespace

// Returns nullptr only when memory runs out.
ODX_tstFlashcmdParam* ODX__pstBuildErrorCmd() {
    ODX_tstFlashcmdParam* cmd = ODX__pstNewCmd(ODX_CMD_ERROR);
    if (cmd == nullptr) {
        LOG_vError("ODX: BuildErrorCmd: Out of memory to allocate %d Bytes",
                   static_cast<int>(sizeof(ODX_tstFlashcmdParam)));
    }
    return cmd;
}

// The block number is read only after the address, the size and their fit to the ALFID were
// accepted.
ODX_tstFlashcmdParam* ODX__pstBuildEraseCmd(const char* id) {
    ODX_tstFlashcmdParam* cmd = ODX__pstNewCmd(ODX_CMD_ERASE);
    if (cmd == nullptr) {
        LOG_vError("ODX: BuildEraseCmd: Out of memory to allocate %d Bytes",
                   static_cast<int>(sizeof(ODX_tstFlashcmdParam)));
        return nullptr;
    }
    cmd->u8Alfid = ODX__u8AlfidEraseMemory;
    if (!ODX__boGetSourceAddress(id, &cmd->u32MemAddress) || !ODX__boGetUncompressedSize(id, &cmd->u32MemSize) ||
        !boFieldsFit(cmd, id)) {
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    cmd->u8BlockNo = ODX__u8GetBlockNumber(id);
    return cmd;
}

// Driver downloads carry ODX_NO_BLOCK; data downloads carry the block's own number.
ODX_tstFlashcmdParam* ODX__pstBuildDriverCmd(const char* id) {
    return pstBuildDownload(id, false, "ODX: BuildDriverCmd: Out of memory to allocate %d Bytes");
}

ODX_tstFlashcmdParam* ODX__pstBuildDataCmd(const char* id) {
    return pstBuildDownload(id, true, "ODX: BuildDataCmd: Out of memory to allocate %d Bytes");
}

// Ownership of cmd passes to the list. If no node can be allocated, cmd is freed and the list is
// left as it was.
void ODX__vAddFlashCmd(ODX_tstFlashcmdParam* cmd) {
    auto* node = new (std::nothrow) ODX__tstCmdNode{cmd, nullptr};
    if (node == nullptr) {
        LOG_vError("ODX: AddFlashCmd: Out of memory to allocate %d Bytes", static_cast<int>(sizeof(ODX__tstCmdNode)));
        ODX__vFreeCmd(cmd);
        return;
    }
    if (ODX__pstCommandTail == nullptr) {
        ODX__pstCommandList = node;
    } else {
        ODX__pstCommandTail->next = node;
    }
    ODX__pstCommandTail = node;
}

// Frees every command and node and resets the head, tail and cursor, so the list can be built
// again from empty.
void ODX__vFreeFlashCmdList() {
    ODX__tstCmdNode* node = ODX__pstCommandList;
    while (node != nullptr) {
        ODX__tstCmdNode* next = node->next;
        ODX__vFreeCmd(node->cmd);
        delete node;
        node = next;
    }
    ODX__pstCommandList = nullptr;
    ODX__pstCommandTail = nullptr;
    ODX__pstCurrentCmdInList = nullptr;
}

// Turns one data block into commands by its TYPE. ERASE gives an erase. FLASH_DATA and
// PROGRAMMING_ROUTINE give an erase, a download and a check memory. The four driver types give a
// download, plus a check when they have a security method. DATA gives a download and a check.
// False means the package is refused.
bool ODX__boBuildFlashCmd(const char* id) {
    ODX__Query q;
    q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK[@ID=\"%s\"]/@TYPE", id);
    if (q.pcSingleText() == nullptr) {
        LOG_vError("ODX: Cannot find >%s<", q.expr());
        return false;
    }
    const std::string type(q.pcSingleText());
    const char* t = type.c_str();

    const bool flashData = type == "FLASH_DATA" || type == "PROGRAMMING_ROUTINE";
    const bool driver = type == "DRIVER" || type == "ERASE_ROUTINE" || type == "ERASE_PROGRAMMING_ROUTINE" ||
                        type == "DOWNGRADE_PROTECTION_VERSIONS";
    const bool erase = type == "ERASE";
    const bool data = type == "DATA";
    // Read by ODX__boBuildOdxCommandList right after this call, to keep driver blocks out of the
    // overlap check.
    boLastBlockIsDriver = driver;
    if (!flashData && !driver && !erase && !data) {
        LOG_vError("ODX: Unknown Block \"%s\"", t);
        return false;
    }
    LOG_vDebug_1("ODX: Parsing %s Block: %s", t, id);

    if (erase) {
        ODX_tstFlashcmdParam* cmd = ODX__pstBuildEraseCmd(id);
        if (cmd == nullptr) {
            LOG_vError("ODX: Building ERASE Block");
            return false;
        }
        vLogAccepted("ERA", cmd, id);
        ODX__vAddFlashCmd(cmd);
        return true;
    }

    // The erase is appended before the download is built; a refusal below leaves it in the list,
    // and the caller then frees the whole list.
    if (flashData) {
        ODX_tstFlashcmdParam* eraseCmd = ODX__pstBuildEraseCmd(id);
        if (eraseCmd == nullptr) {
            LOG_vError("ODX: Building ERASE for FLASH_DATA Block");
            return false;
        }
        vLogAccepted("FDE", eraseCmd, id);
        ODX__vAddFlashCmd(eraseCmd);
        // The erase is only worth anything with the download that follows it: a block whose
        // download or check cannot be built refuses the whole package, before the ECU is touched.
        ODX_tstFlashcmdParam* download = ODX__pstBuildDataCmd(id);
        if (download == nullptr) {
            LOG_vError("ODX: Building DATA Block");
            LOG_vError("ODX: Block %s cannot be flashed: package refused", id);
            return false;
        }
        if (!boAddDownloadAndCheck(download, "FDD", id)) {
            LOG_vError("ODX: Block %s cannot be flashed: package refused", id);
            return false;
        }
        return true;
    }

    if (driver) {
        ODX_tstFlashcmdParam* download = ODX__pstBuildDriverCmd(id);
        if (download == nullptr) {
            LOG_vError("ODX: Building DRIVER Block");
            return false;
        }
        vLogAccepted("DRV", download, id);
        ODX__vAddFlashCmd(download);
        // A driver without security method is downloaded unchecked; a driver whose
        // signature is there but cannot be built refuses the package.
        ODX_tstFlashcmdParam* sig = ODX__pstBuildSignature(id);
        // ODX_CMD_ERROR here means the driver has no security method, so its download stays in the
        // list without a check.
        if (sig != nullptr && sig->enFlashCmd == ODX_CMD_ERROR) {
            ODX__vFreeCmd(sig);
            return true;
        }
        if (sig == nullptr || !boFieldsFit(sig, id)) {
            LOG_vError("ODX: Signature of %s cannot be built: package refused", id);
            ODX__vFreeCmd(sig);
            return false;
        }
        // A driver's check has no block number, like its download.
        sig->u8BlockNo = ODX_NO_BLOCK;
        vLogAccepted("SIG", sig, id);
        ODX__vAddFlashCmd(sig);
        return true;
    }

    // DATA
    ODX_tstFlashcmdParam* download = ODX__pstBuildDataCmd(id);
    if (download == nullptr) {
        LOG_vError("ODX: Building DATA Block");
        return false;
    }
    return boAddDownloadAndCheck(download, "DTA", id);
}

// Rebuilds the list from scratch: one group of commands for each DATABLOCK-REF in session order,
// an overlap check across all non-driver blocks, an optional update execution and a final FINISH.
// Any failure frees the whole list, so the list is either complete or empty.
bool ODX__boBuildOdxCommandList() {
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: Build Cmd Document is NULL");
        return false;
    }
    ODX__vFreeFlashCmdList();
    const int n = ODX__iCountDatablockRefs(nullptr);
    // With no references the result is false and the list stays empty.
    if (n == 0) return false;
    std::vector<Area> areas;
    for (int k = 1; k <= n; ++k) {
        std::string id;
        if (!ODX__boGetDatablockRef(k, id)) {
            ODX__vFreeFlashCmdList();
            return false;
        }
        // The tail before the block is built marks where the block's commands begin; nullptr means
        // they start at the head.
        ODX__tstCmdNode* const before = ODX__pstCommandTail;
        if (!ODX__boBuildFlashCmd(id.c_str())) {
            ODX__vFreeFlashCmdList();
            return false;
        }
        if (boLastBlockIsDriver) continue;
        for (ODX__tstCmdNode* node = before != nullptr ? before->next : ODX__pstCommandList; node != nullptr;
             node = node->next) {
            const ODX_tstFlashcmdParam* c = node->cmd;
            if (c->enFlashCmd != ODX_CMD_ERASE && c->enFlashCmd != ODX_CMD_DOWNLOAD) continue;
            // An area of size 0 is counted as one byte at its address, so last never lies below
            // first.
            const uint32_t size = c->u32MemSize > 0 ? c->u32MemSize : 1;
            areas.push_back({id, c->enFlashCmd == ODX_CMD_DOWNLOAD, c->u32MemAddress, c->u32MemAddress + (size - 1)});
        }
    }
    if (!boAreasApart(areas)) {
        ODX__vFreeFlashCmdList();
        return false;
    }

    std::string updateExecution;
    bool refused = false;
    // refused is set when Update-Execution is present but cannot be read, which refuses the
    // package; an absent entry only skips the command.
    const bool given = ODX__boSessionData("Update-Execution", &updateExecution, &refused);
    if (refused) {
        ODX__vFreeFlashCmdList();
        return false;
    }
    if (given) {
        const char* text = updateExecution.c_str();
        // Only "Completely" adds a command; any other value is logged, and the list is still
        // finished.
        if (std::strcmp(text, "Completely") == 0) {
            LOG_vInfo("ODX: Update-Execution: %s", text);
            ODX_tstFlashcmdParam* cmd = ODX__pstNewCmd(ODX_CMD_UPDATE_EXECUTION);
            if (cmd == nullptr) {
                LOG_vError("ODX: BuildOdxCmdList: Out of memory to allocate %d Bytes",
                           static_cast<int>(sizeof(ODX_tstFlashcmdParam)));
                ODX__vFreeFlashCmdList();
                return false;
            }
            ODX__vAddFlashCmd(cmd);
        } else {
            LOG_vError("ODX: Unknown Update-Execution: %s", text);
        }
    } else {
        LOG_vInfo("ODX: No Update Execution found");
    }
    // FINISH is always last, and it ends the reads of ODX_vDumpCommandList.
    ODX_tstFlashcmdParam* finish = ODX__pstNewCmd(ODX_CMD_FINISH);
    if (finish == nullptr) {
        LOG_vError("ODX: BuildOdxCmdList: Out of memory to allocate %d Bytes",
                   static_cast<int>(sizeof(ODX_tstFlashcmdParam)));
        ODX__vFreeFlashCmdList();
        return false;
    }
    ODX__vAddFlashCmd(finish);
    return true;
}

// The key type is stored even when no document is open. The SA2 data is built before the command
// list, and a list that fails is freed again.
bool ODX_boPrepareOdxCommandList(ODX_tenKeyType keyType) {
    ODX__enKeyType = keyType;
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: No Open ODX");
        return false;
    }
    if (!ODX__boBuildSA2Key()) {
        LOG_vError("ODX: Can not build SA2Key");
        return false;
    }
    if (ODX__boBuildOdxCommandList()) {
        LOG_vInfo("ODX: Parse File successfull");
        return true;
    }
    ODX__vFreeFlashCmdList();
    LOG_vError("ODX: Build Command List failed");
    return false;
}

// The cursor is shared with ODX_vDumpCommandList. After the last node the cursor becomes nullptr,
// so the next call starts again at the head; on an empty list cmd is left untouched.
void ODX_vGetNextOdxCommand(ODX_tstFlashcmdParam* cmd) {
    if (ODX__pstCurrentCmdInList == nullptr) ODX__pstCurrentCmdInList = ODX__pstCommandList;
    if (ODX__pstCurrentCmdInList == nullptr) return;
    *cmd = *ODX__pstCurrentCmdInList->cmd;
    ODX__pstCurrentCmdInList = ODX__pstCurrentCmdInList->next;
}

namespace {

void vDumpBlockNumber(const char* prefix, uint8_t blockNo) {
    if (blockNo == ODX_NO_BLOCK) {
        LOG_vInfo("%sNo Block", prefix);
    } else {
        LOG_vInfo("%s%d", prefix, blockNo);
    }
}

void vDumpMemoryArea(const ODX_tstFlashcmdParam& c) {
    LOG_vInfo("ODX:   ALFID:          0x%02X (Memory size length:%d, Memory address length:%d)", c.u8Alfid,
              c.u8Alfid >> 4, c.u8Alfid & 0x0F);
    LOG_vInfo("ODX:   Memory address: 0x%08X", c.u32MemAddress);
    LOG_vInfo("ODX:   Memory Size:    0x%X (%d)", c.u32MemSize, static_cast<int>(c.u32MemSize));
}

}  // namespace

// Reads through the shared cursor, so it starts where the cursor stands and stops after FINISH or
// an ERROR entry. Because c is preset to ODX_CMD_ERROR, an empty list logs one ERROR line. After
// FINISH the cursor is back at nullptr, and the next read starts at the head.
void ODX_vDumpCommandList() {
    LOG_vInfo("ODX: Command List:");
    for (int n = 1;; ++n) {
        ODX_tstFlashcmdParam c;
        c.enFlashCmd = ODX_CMD_ERROR;
        ODX_vGetNextOdxCommand(&c);
        switch (c.enFlashCmd) {
            case ODX_CMD_DOWNLOAD:
                LOG_vInfo("ODX: %d) DOWNLOAD", n);
                LOG_vInfo("ODX:   ALFID:             0x%02X (Memory size length:%d, Memory address length:%d)",
                          c.u8Alfid, c.u8Alfid >> 4, c.u8Alfid & 0x0F);
                LOG_vInfo("ODX:   Comp Enc Method:   0x%02X (Compression Method:0x%X, Encryption Method:0x%X)",
                          c.u8CompEncMethod, c.u8CompEncMethod >> 4, c.u8CompEncMethod & 0x0F);
                LOG_vInfo("ODX:   Memory address:    0x%08X", c.u32MemAddress);
                LOG_vInfo("ODX:   Memory Size:       0x%X (%d)", c.u32MemSize, static_cast<int>(c.u32MemSize));
                LOG_vInfo("ODX:   Memory Size (comp) 0x%X (%d)", c.u32MemSizeComp, static_cast<int>(c.u32MemSizeComp));
                if (c.stData.enKind == ODX_DATA_FILE) LOG_vInfo("ODX:   Filename:          %s", c.stData.pcFile);
                vDumpBlockNumber("ODX:   Block Number:      ", c.u8BlockNo);
                break;
            case ODX_CMD_ERASE:
                LOG_vInfo("ODX: %d) ERASE", n);
                LOG_vInfo("ODX:   Routine:        0x%04X", 0xFF00);
                vDumpMemoryArea(c);
                vDumpBlockNumber("ODX:   Block Number:   ", c.u8BlockNo);
                break;
            case ODX_CMD_CHECK_MEMORY:
                LOG_vInfo("ODX: %d) CHECK MEMORY", n);
                LOG_vInfo("ODX:   Routine:        0x%04X", 0x0202);
                // The memory area is shown only for checks below ODX_VW80126_2_OR_HIGHER.
                if (c.enVW80126Version != ODX_VW80126_2_OR_HIGHER) vDumpMemoryArea(c);
                LOG_vInfo("ODX:   Sig Length:     %d", c.u16SigLength);
                vDumpBlockNumber("ODX:   Block Number:   ", c.u8BlockNo);
                break;
            case ODX_CMD_UPDATE_EXECUTION:
                LOG_vInfo("ODX: %d)  UPDATE EXECUTION", n);
                break;
            case ODX_CMD_FINISH:
                LOG_vInfo("ODX: %d)  FINISH", n);
                return;
            default:
                LOG_vInfo("ODX: %d)  ERROR", n);
                return;
        }
    }
}

namespace {

// ID attribute of a FLASHDATA element for log lines ("?" without one).
std::string flashDataId(xmlNodePtr flashdata) {
    // xmlGetProp returns a copy, which must be released with xmlFree.
    xmlChar* id = xmlGetProp(flashdata, reinterpret_cast<const xmlChar*>("ID"));
    std::string text = id ? reinterpret_cast<const char*>(id) : "?";
    if (id != nullptr) xmlFree(id);
    return text;
}

// Blocks from this size on take their decoded bytes over from the document (smaller ones are
// not worth the query that shows no other block uses them).
constexpr uint32_t ODX_TAKE_OVER_MIN = 64 * 1024;

// True when exactly one data block refers to the FLASHDATA: its text may be used up.
bool boOnlyOneReference(const std::string& flashDataId) {
    // Counts the FLASHDATA-REFs of all data blocks that point to this ID; 0, or 2 and more, give
    // false, and the bytes are then copied.
    ODX__Query q;
    q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK/FLASHDATA-REF[@ID-REF=\"%s\"]",
            flashDataId.c_str());
    return q.iCount() == 1;
}

// Odd reports the character position. The other outcomes except BadChar also report the bytes
// read, half the digit count: position 10 gives 5 bytes.
void vLogHexError(const std::string& id, ODX_tenHexResult r, size_t position, uint32_t size) {
    if (r == ODX_tenHexResult::Odd) {
        LOG_vError("ODX: getInternFlashData: Uneven Size %llu", static_cast<unsigned long long>(position));
    } else if (r != ODX_tenHexResult::BadChar) {
        LOG_vError("ODX: getInternFlashData: Wanted %u is not read %llu size", size,
                   static_cast<unsigned long long>(position / 2));
    }
    LOG_vError("ODX: DATA of %s: %s at character %llu (declared %u bytes)", id.c_str(), ODX_pcHexResultText(r),
               static_cast<unsigned long long>(position), size);
}

}  // namespace

// Returns a malloc'd buffer of size bytes decoded from the hex digits of the FLASHDATA's DATA, or
// nullptr after logging. A DATA element without children was decoded while the document was parsed
// and is checked here by its digit count; otherwise the text is decoded here.
uint8_t* ODX_getInternFlashData(xmlNodePtr flashdata, uint32_t size) {
    const std::string id = flashDataId(flashdata);
    xmlNodePtr dataNode = ODX_getXmlChild(flashdata, "DATA");
    if (dataNode == nullptr) {
        LOG_vError("ODX: getInternFlashData: No DATA node in %s", id.c_str());
        return nullptr;
    }
    // Only text and CDATA may make up the data. An entity reference is refused: its
    // expansion is not bounded by the document's size.
    int pieces = 0;
    for (xmlNodePtr c = dataNode->children; c != nullptr; c = c->next) {
        if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) {
            LOG_vError("ODX: getInternFlashData: DATA of %s holds markup or entity references, refused", id.c_str());
            return nullptr;
        }
        // The count of pieces chooses the path below: 0 takes the pre-decoded bytes, 1 reads the
        // node's own text, and more are joined first.
        ++pieces;
    }
    // The usual DATA element was decoded while the document was parsed: only its digits are
    // looked at here. A block that only this FLASHDATA's one reference uses takes the bytes over
    // (no second buffer of the block's size); smaller or shared ones are copied.
    size_t digits = 0;
    size_t lead = 0;
    // ODX__pu8DecodedData is asked only when DATA has no children; it fills digits and lead for
    // the checks below.
    if (const uint8_t* decoded = pieces == 0 ? ODX__pu8DecodedData(dataNode, &digits, &lead) : nullptr) {
        size_t position = 0;
        // Checked by the count of digits alone. lead, the offset of the first digit, is added so
        // the log gives a position in the element's text.
        const ODX_tenHexResult r = ODX_enHexOutcome(digits, false, size, &position);
        if (r != ODX_tenHexResult::Ok) {
            vLogHexError(id, r, lead + position, size);
            return nullptr;
        }
        // From 64 KiB on, a block that only this one reference uses takes the parsed buffer over
        // instead of copying it.
        if (size >= ODX_TAKE_OVER_MIN && boOnlyOneReference(id)) return ODX__pu8TakeDecodedData(dataNode, size);
        auto* result = static_cast<uint8_t*>(std::malloc(size));
        if (result == nullptr) {
            LOG_vError("ODX: getInternFlashData: Out of memory to allocate %d Bytes", static_cast<int>(size));
            return nullptr;
        }
        std::memcpy(result, decoded, size);
        return result;
    }
    // Otherwise the text as parsed: one text node, or text and CDATA sections joined.
    xmlChar* copy = pieces > 1 ? xmlNodeGetContent(dataNode) : nullptr;
    const xmlChar* content = pieces == 1 ? dataNode->children->content : copy;
    if (content == nullptr) content = reinterpret_cast<const xmlChar*>("");
    // malloc(0) may return nullptr: keep one byte so the buffer always exists.
    auto* result = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (result == nullptr) {
        LOG_vError("ODX: getInternFlashData: Out of memory to allocate %d Bytes", static_cast<int>(size));
    } else {
        // White space around the digits is a writer's layout; inside them it is refused.
        const char* text = reinterpret_cast<const char*>(content);
        while (ODX_boIsSpace(static_cast<unsigned char>(text[lead]))) ++lead;
        size_t position = 0;
        ODX_tenHexResult r = ODX_enDecodeHex(text + lead, result, size, &position);
        // A non-hex character after the digits is accepted only if nothing but white space follows
        // it. "0A1B \n" with size 2 stops at the space, reaches the end, and is then judged by its
        // four digits, as in the pre-decoded case.
        if (r == ODX_tenHexResult::BadChar) {
            size_t end = lead + position;
            while (ODX_boIsSpace(static_cast<unsigned char>(text[end]))) ++end;
            if (text[end] == '\0') r = ODX_enHexOutcome(position, false, size, &position);
        }
        if (r != ODX_tenHexResult::Ok) {
            vLogHexError(id, r, lead + position, size);
            std::free(result);
            result = nullptr;
        }
    }
    // Freed only after decoding, when the text is no longer needed.
    if (copy != nullptr) xmlFree(copy);
    return result;
}

// Builds the path of a data file next to the ODX-F file. The ODX-F file must lie in a folder
// directly below the unpack root, as in root/Pkg/a.odx. fileName must be relative and hold no ".."
// part, so "sub/../x.bin" is refused even though it stays inside.
bool ODX__GetBinaryPath(char* buffer, int size, const char* fileName) {
    const fs::path odxFile(ODX__acOdxFilePath);
    const fs::path grandParent = odxFile.parent_path().parent_path();
    if (grandParent != fs::path(PDX_GetRootPath())) {
        LOG_vError("ODX: No Match - current ODX is not in unpacked PDX");
        return false;
    }
    // The data file must lie inside the package directory.
    const fs::path name(fileName);
    bool climbs = name.empty() || name.is_absolute();
    for (const auto& part : name) {
        if (part == "..") climbs = true;
    }
    if (climbs) {
        LOG_vError("ODX: Data file name \"%s\" leaves the package directory", fileName);
        return false;
    }
    const std::string full = (odxFile.parent_path() / name).string();
    // The path must leave room for its terminator: with size 256 a path of 255 characters fits,
    // and one of 256 does not.
    if (size <= 0 || full.size() >= static_cast<size_t>(size)) {
        LOG_vError("ODX: Path of data file %s too long", fileName);
        return false;
    }
    std::snprintf(buffer, static_cast<size_t>(size), "%s", full.c_str());
    return true;
}

// Returns a malloc'd copy of the checked path, which the caller frees, or nullptr after logging.
char* ODX_getExternFlashFilename(xmlNodePtr flashdata) {
    xmlNodePtr fileNode = ODX_getXmlChild(flashdata, "DATAFILE");
    if (fileNode == nullptr) {
        LOG_vError("ODX: ODX_getExternFlashFilename: No DATAFILE node");
        return nullptr;
    }
    // xmlNodeGetContent returns a copy, which is freed below on every path.
    xmlChar* content = xmlNodeGetContent(fileNode);
    if (content == nullptr) {
        LOG_vError("ODX: ODX_getExternFlashFilename: No content");
        return nullptr;
    }
    char* result = nullptr;
    char path[ODX_PATH_SIZE];
    if (!ODX__GetBinaryPath(path, sizeof path, reinterpret_cast<const char*>(content))) {
        LOG_vError("ODX: ODX_getExternFlashFilename: Can't get binary data path for %s",
                   reinterpret_cast<const char*>(content));
    } else {
        LOG_vDebug_1("ODX: ODX_getExternFlashFilename: reading file %s", path);
        const size_t len = std::strlen(path) + 1;
        result = static_cast<char*>(std::malloc(len));
        if (result == nullptr) {
            LOG_vError("ODX: ODX_getExternFlashFilename: Out of memory to allocate %d Bytes", static_cast<int>(len));
        } else {
            std::memcpy(result, path, len);
        }
    }
    xmlFree(content);
    return result;
}

namespace {

// A data file must be a regular file inside the package directory of the ODX-F file (also
// after following symbolic links) and hold exactly the block's transfer size.
bool boDataFileUsable(const char* path, uint32_t size, const char* flashRef) {
    std::error_code ec;
    const fs::path file(path);
    // fs::status follows symbolic links, so a link is judged by its target; with ec the call
    // reports an error instead of throwing.
    const fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st)) {
        LOG_vError("ODX: Data file %s of %s is missing", path, flashRef);
        ODX_vLogDataFileUnopenable(path);
        return false;
    }
    if (!fs::is_regular_file(st)) {
        LOG_vError("ODX: Data file %s of %s is not a regular file", path, flashRef);
        ODX_vLogDataFileUnopenable(path);
        return false;
    }
    // Both paths are resolved with fs::canonical, so links and ".." are followed to their real
    // place. The trailing "/" keeps /a/pkg2/x from passing as inside /a/pkg.
    const fs::path packageDir = fs::canonical(fs::path(ODX__acOdxFilePath).parent_path(), ec);
    const fs::path real = fs::canonical(file, ec);
    const std::string prefix = packageDir.string() + "/";
    if (ec || real.string().compare(0, prefix.size(), prefix) != 0) {
        LOG_vError("ODX: Data file %s of %s leaves the package directory", path, flashRef);
        return false;
    }
    // Checked with the path relative to the package directory.
    if (PDX_boIsOwnFile(real.string().substr(prefix.size()))) {
        LOG_vError("ODX: Data file %s of %s is the unpacker's own record, not package data", path, flashRef);
        return false;
    }
    const uintmax_t actual = fs::file_size(real, ec);
    // A file of any other size is refused here, before the download starts.
    if (ec || actual != size) {
        LOG_vError("ODX: Data file %s of %s has %llu bytes, declared %u", path, flashRef,
                   static_cast<unsigned long long>(ec ? 0 : actual), size);
        if (ec) {
            ODX_vLogDataFileUnopenable(path);
        } else {
            ODX_vLogDataFileSize(path, actual, size);
        }
        return false;
    }
    return true;
}

}  // namespace

// Fills data for a download: bytes in memory for INTERN-FLASHDATA, a checked file path for
// EXTERN-FLASHDATA. data is emptied first, so after false it holds nothing to free; after true it
// owns the buffer or the path.
bool ODX__boGetData(const char* id, uint32_t size, ODX_tstBlockData* data) {
    *data = {};
    const char* flashRef = ODX__pcGetFlashRef(id);
    if (flashRef == nullptr) return false;
    ODX__Query q;
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEMS/ECU-MEM/MEM/FLASHDATAS/FLASHDATA[@ID=\"%s\" and DATAFORMAT[@SELECTION=\"BINARY\"]]", flashRef);
    // Exactly one FLASHDATA with this ID and a BINARY DATAFORMAT must exist; none or several
    // refuse the block.
    if (q.iCount() != 1) {
        LOG_vError("ODX: GetData: Node %s not found", q.expr());
        return false;
    }
    xmlNodePtr node = q.pstFirstNode();
    // The attribute without a namespace is tried first; if it is absent, the first attribute named
    // type in any namespace is used.
    xmlChar* type = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("type"));
    if (type == nullptr) {
        // The schema-instance type attribute: matched by its local name whatever its namespace.
        for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
            if (std::strcmp(reinterpret_cast<const char*>(a->name), "type") == 0) {
                type = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
                break;
            }
        }
    }
    // The text is copied before xmlFree releases type.
    const std::string typeText = type ? reinterpret_cast<const char*>(type) : "";
    if (type != nullptr) xmlFree(type);
    if (typeText == "INTERN-FLASHDATA") {
        LOG_vDebug_1("ODX: GetData: Node %s has INTERN-FLASHDATA type", flashRef);
        uint8_t* bytes = ODX_getInternFlashData(node, size);
        if (bytes == nullptr) return false;
        *data = {ODX_DATA_MEMORY, bytes, nullptr, size};
        return true;
    }
    if (typeText == "EXTERN-FLASHDATA") {
        LOG_vDebug_1("ODX: GetData: Node %s has EXTERN-FLASHDATA type", flashRef);
        char* path = ODX_getExternFlashFilename(node);
        if (path == nullptr) return false;
        if (!boDataFileUsable(path, size, flashRef)) {
            std::free(path);
            return false;
        }
        *data = {ODX_DATA_FILE, nullptr, path, size};
        return true;
    }
    LOG_vError("ODX: GetData: Node %s has incorrect type", flashRef);
    return false;
}
