// The programming steps of the flash procedure: preconditions and communication control,
// the command loop with its handlers, fingerprint, programming date and tester serial,
// ECU reset and the block check after programming.
#include <cstring>

#include "flasher/cfg.h"
#include "flasher/flash_seq.h"
#include "flasher/run_events.h"
#include "logging/cnv.h"
#include "logging/log.h"
#include "uds/uds.h"

// Command record shared by the programming loop: ODX_vGetNextOdxCommand refills it on each pass,
// and the handlers read it by reference until the next fetch overwrites it.
ODX_tstFlashcmdParam FLASH__stFlashCmd;

namespace {

// Block number 255 marks a command that belongs to no block: blockOf reports it as -1 to the run
// events, and skipBlock never skips it.
constexpr uint8_t kNoBlock = 255;

// Block number of a command as the run events give it: -1 for data outside any block.
int blockOf(const ODX_tstFlashcmdParam& cmd) { return cmd.u8BlockNo == kNoBlock ? -1 : cmd.u8BlockNo; }

// Download, erase and check memory of a block that the file choice found up to date are
// skipped. A block number outside the file's table is never skipped.
bool skipBlock(const ODX_tstFlashcmdParam& cmd, const char* skipLine) {
    // A block number at or past ODX_MAX_BLOCKS is programmed rather than looked up, so
    // aboProgramBlock is only indexed within its bounds.
    if (cmd.u8BlockNo == kNoBlock || cmd.u8BlockNo >= ODX_MAX_BLOCKS) return false;
    // Only a zero entry skips. For example, a block 2 command with aboProgramBlock[2] == 0 logs
    // "... Block 2", and its handler returns FLASH_RES_OK without sending anything to the ECU.
    if (FLASH__sOdxBlockVersion.aboProgramBlock[cmd.u8BlockNo] != 0) return false;
    LOG_vInfo(skipLine, cmd.u8BlockNo);
    return true;
}

// The date of FLASH__stTime as three BCD bytes. The fingerprint and the programming date both send
// them in the order year, month, day.
struct BcdDate {
    uint8_t year, month, day;
};

BcdDate startDateBcd() {
    // tm_year counts from 1900 and tm_mon from 0. For example, tm_year 124 gives (124 + 1900 -
    // 2000) % 100 = 24, which becomes 0x24, and tm_mon 2 gives 3, which becomes 0x03.
    return {CNV_u8DecToBcd(static_cast<uint8_t>((FLASH__stTime.tm_year + 1900 - 2000) % 100)),
            CNV_u8DecToBcd(static_cast<uint8_t>(FLASH__stTime.tm_mon + 1)),
            CNV_u8DecToBcd(static_cast<uint8_t>(FLASH__stTime.tm_mday))};
}

}  // namespace

// Runs three steps in a fixed order: identification write, precondition check, then DTC setting
// and communication control. The first failure returns FLASH_RES_FLASH_ERROR, so the steps after
// it are not carried out.
FLASH_tenResult FLASH__enPreProgrammingSteps() {
    if (!CFG_boDisableWritePrgDateAndTestSerial() && !FLASH__boWritePrgDateAndTestSerial()) {
        LOG_vError("FLASH: Failed Writing Programming Date and Serial Number");
        return FLASH_RES_FLASH_ERROR;
    }
    // The check is skipped when either it is disabled or the extended session is disabled.
    if (CFG_boDisableCheckPrgPreCond() || CFG_boExtendedSessionDisabled()) {
        LOG_vInfo("FLASH: Programming Pre Conditions ignored");
    } else {
        LOG_vInfo("FLASH: Check Programming Pre Conditions");
        FLASH_vTellPhase("preconditions");
        if (!UDS_boDoCheckProgrammingPreConditions()) {
            LOG_vError("FLASH: Check Programming Pre Conditions Failed");
            return FLASH_RES_FLASH_ERROR;
        }
        LOG_vInfo("FLASH: Check Programming Pre Conditions OK");
    }
    // The answers to both requests are ignored. FLASH__vPostProgrammingSteps undoes them in
    // reverse order under the same CFG_boComCtrlDisabled condition.
    if (!CFG_boComCtrlDisabled()) {
        LOG_vInfo("FLASH: Control DTC Settings - Off");
        UDS_enControlDTCSettingFunc(UDS_DTC_SETTING_OFF);
        LOG_vInfo("FLASH: Communication Control - EnableRxAndDisableTx");
        UDS_enCommunicationControlFunc(UDS_COMM_CTRL_ENABLE_RX_DISABLE_TX);
    }
    return FLASH_RES_OK;
}

void FLASH__vPostProgrammingSteps() {
    // In identification-only mode nothing is restored, and nothing is restored when communication
    // control is disabled. Otherwise transmit is enabled first, then DTC setting is switched on.
    if (CFG_boOnlyReadIdents() || CFG_boComCtrlDisabled()) return;
    UDS_enCommunicationControlFunc(UDS_COMM_CTRL_ENABLE_RX_AND_TX);
    UDS_enControlDTCSettingFunc(UDS_DTC_SETTING_ON);
}

// Tells the download phase and its start, transfers the block, then always tells the end with the
// outcome. Every begun download therefore has a matching end event, even when the transfer fails.
FLASH_tenResult downloadCommand(const ODX_tstFlashcmdParam& cmd) {
    if (skipBlock(cmd, "FLASH: Skip Programming of Block %d")) return FLASH_RES_OK;
    LOG_vInfo("FLASH: Download DataBlock    StartAddr:   0x%08X", cmd.u32MemAddress);
    LOG_vDebug_1("FLASH:    SizeUncomp:  0x%08X %dd", cmd.u32MemSize, static_cast<int>(cmd.u32MemSize));
    LOG_vDebug_1("FLASH:    SizeComp:    0x%08X %dd", cmd.u32MemSizeComp, static_cast<int>(cmd.u32MemSizeComp));
    LOG_vDebug_1("FLASH:    ComprMethod: 0x%02X", cmd.u8CompEncMethod);
    const ODX_tstBlockData& data = cmd.stData;
    FLASH_vTellPhase("download", blockOf(cmd));
    FLASH_vTellDownloadBegun(blockOf(cmd), data.u32Size);
    bool ok = false;
    // File-backed data is streamed through a reader. Any other kind is sent from the bytes in
    // memory. In both cases data.u32Size is the amount sent, while cmd.u32MemSize is the memory
    // size passed for the request.
    if (data.enKind == ODX_DATA_FILE) {
        // The data file is read chunk by chunk, each straight into the TransferData request.
        ODX_tstBlockReader reader;
        // The reader is local to this branch and only points at cmd's data, so it must not be kept
        // beyond this call.
        reader.pstData = &data;
        ok = UDS_boDoTransferDataBlock(cmd.u8Alfid, cmd.u8CompEncMethod, cmd.u32MemAddress, cmd.u32MemSize,
                                       ODX_stChunkSourceOf<UDS_tstChunkSource>(&reader), data.u32Size);
    } else {
        ok = UDS_boDoTransferDataBlock(cmd.u8Alfid, cmd.u8CompEncMethod, cmd.u32MemAddress, cmd.u32MemSize,
                                       data.pu8Bytes, data.u32Size);
    }
    FLASH_vTellDownloadEnded(blockOf(cmd), ok);
    return ok ? FLASH_RES_OK : FLASH_RES_FLASH_ERROR;
}

// Follows the pattern of downloadCommand: skip check, phase event, one UDS request, then a
// step-ended event carrying the result.
FLASH_tenResult eraseCommand(const ODX_tstFlashcmdParam& cmd) {
    if (skipBlock(cmd, "FLASH: Skipping Erase of Block %d")) return FLASH_RES_OK;
    LOG_vInfo("FLASH: Erase Partition       StartAddr:   0x%08X", cmd.u32MemAddress);
    FLASH_vTellPhase("erase", blockOf(cmd));
    const bool ok = UDS_boDoEraseMemory(cmd.u8Alfid, cmd.u32MemAddress, cmd.u32MemSize);
    FLASH_vTellStepEnded("erase", blockOf(cmd), ok);
    return ok ? FLASH_RES_OK : FLASH_RES_FLASH_ERROR;
}

FLASH_tenResult checkMemoryCommand(const ODX_tstFlashcmdParam& cmd) {
    if (skipBlock(cmd, "FLASH: Skip Checking of Block %d")) return FLASH_RES_OK;
    FLASH_vTellPhase("check_memory", blockOf(cmd));
    bool ok = false;
    // The 2.0-or-higher form sends only the signature. The older form also sends the address, the
    // size and the ALFID.
    if (cmd.enVW80126Version == ODX_VW80126_2_OR_HIGHER) {
        LOG_vInfo("FLASH: Check Memory       SigSize:   0x%08X (%d)", cmd.u16SigLength, cmd.u16SigLength);
        ok = UDS_boDoCheckMemory_v200(cmd.u16SigLength, cmd.pu8Data);
    } else {
        LOG_vInfo("FLASH: Check Memory     StartAddr:   0x%08X", cmd.u32MemAddress);
        LOG_vDebug_1("FLASH:    ChkSumSize:  0x%08X", cmd.u32MemSize);
        ok = UDS_boDoCheckMemory(cmd.u8Alfid, cmd.u32MemAddress, cmd.u32MemSize, cmd.u16SigLength, cmd.pu8Data);
    }
    FLASH_vTellStepEnded("check_memory", blockOf(cmd), ok);
    return ok ? FLASH_RES_OK : FLASH_RES_FLASH_ERROR;
}

// Not tied to a block. It tells only the phase, with no step-ended event, unlike erase and check
// memory.
FLASH_tenResult updateExecutionCommand() {
    LOG_vInfo("FLASH: Flash Command Update Execution");
    FLASH_vTellPhase("update_execution");
    return UDS_boDoUpdateExecution(0, 1, 255) ? FLASH_RES_OK : FLASH_RES_FLASH_ERROR;
}

FLASH_tenResult errorCommand() {
    LOG_vError("FLASH: Flash Command Error");
    return FLASH_RES_FLASH_ERROR;
}

FLASH_tenResult finishedCommand() {
    LOG_vInfo("FLASH: Finished Programming Loop .. Ok");
    return FLASH_RES_OK;
}

// Fetches and runs commands until FINISH, which is the only way out that returns FLASH_RES_OK. An
// error command, an unknown command or a failed handler each end the loop with
// FLASH_RES_FLASH_ERROR.
FLASH_tenResult runProgrammingLoop() {
    for (;;) {
        // Reset before each fetch. If the fetch leaves the command untouched, the loop ends as an
        // error instead of running the previous command again.
        FLASH__stFlashCmd.enFlashCmd = ODX_CMD_ERROR;
        ODX_vGetNextOdxCommand(&FLASH__stFlashCmd);
        FLASH_tenResult res = FLASH_RES_OK;
        switch (FLASH__stFlashCmd.enFlashCmd) {
            case ODX_CMD_DOWNLOAD:
                res = downloadCommand(FLASH__stFlashCmd);
                break;
            case ODX_CMD_ERASE:
                res = eraseCommand(FLASH__stFlashCmd);
                break;
            case ODX_CMD_CHECK_MEMORY:
                res = checkMemoryCommand(FLASH__stFlashCmd);
                break;
            case ODX_CMD_UPDATE_EXECUTION:
                res = updateExecutionCommand();
                break;
            case ODX_CMD_FINISH:
                return finishedCommand();
            case ODX_CMD_ERROR:
                errorCommand();
                LOG_vError("Error while Programming Loop");
                return FLASH_RES_FLASH_ERROR;
            default:
                LOG_vError("FLASH: Unknown Flash Command Received");
                LOG_vError("Error while Programming Loop");
                return FLASH_RES_FLASH_ERROR;
        }
        // The handlers return only FLASH_RES_OK or FLASH_RES_FLASH_ERROR, so the loop stops at the
        // first failed command.
        if (res == FLASH_RES_FLASH_ERROR) return FLASH_RES_FLASH_ERROR;
    }
}

// Builds nine bytes: the three BCD date bytes, then the first six bytes of the tester serial. For
// example, 5 March 2024 with serial "123456" gives 24 03 05 followed by '1' through '6'.
bool FLASH__boWriteFingerprint() {
    LOG_vInfo("FLASH: 0x%04X : Write Fingerprint", 0xF15A);
    FLASH_vTellPhase("fingerprint");
    const BcdDate date = startDateBcd();
    uint8_t fingerprint[9] = {date.year, date.month, date.day};
    std::memcpy(fingerprint + 3, CFG_pcGetTesterSerialNumber(), 6);
    return UDS_enWriteDataByIdentifier(UDS_WDBI_FINGERPRINT, fingerprint, sizeof fingerprint) == UDS_RES_OK;
}

bool FLASH__boWritePrgDateAndTestSerial() {
    // Both writes are attempted and their answers ignored: an ECU may refuse these
    // identifications in the session the procedure is in, which must not end the run.
    FLASH_vTellPhase("write_identification");
    const BcdDate date = startDateBcd();
    LOG_vInfo("FLASH: 0x%04X : Write Programming Date %02X.%02X.%02X", 0xF199, date.day, date.month, date.year);
    // The log shows the date as day.month.year, but the bytes go out as year, month, day. A logged
    // "05.03.24" sends 24 03 05.
    const uint8_t prgDate[3] = {date.year, date.month, date.day};
    UDS_enWriteDataByIdentifier(UDS_WDBI_PROGRAMMING_DATE, prgDate, sizeof prgDate);
    const char* serial = CFG_pcGetTesterSerialNumber();
    LOG_vInfo("FLASH: 0x%04X : Write Tester Serial Number >%s<", 0xF198, serial);
    uint8_t serialBytes[6];
    std::memcpy(serialBytes, serial, sizeof serialBytes);
    UDS_enWriteDataByIdentifier(UDS_WDBI_TESTER_SERIAL_NUMBER, serialBytes, sizeof serialBytes);
    return true;
}

// Mode 0 sends no reset. Modes 1 and 2 succeed only on a positive answer, while modes 3 and 4 send
// the reset and ignore the answer. Any other mode returns false, and the reset phase is told only
// for modes 1 to 4.
bool FLASH__boDoEcuReset() {
    const int mode = CFG_iGetECUResetMode();
    if (mode >= 1 && mode <= 4) FLASH_vTellPhase("reset");
    switch (mode) {
        case 0:
            LOG_vInfo("ECU Reset: Not doing ECU reset.");
            return true;
        case 1:
            LOG_vInfo("ECU Reset: 11 01 - require Response");
            return UDS_enECUReset(UDS_RESET_HARD) == UDS_RES_OK;
        case 2:
            LOG_vInfo("ECU Reset: 11 02 - require Response");
            return UDS_enECUReset(UDS_RESET_KEY_OFF_ON) == UDS_RES_OK;
        case 3:
            LOG_vInfo("ECU Reset: 11 01 - ignoring Response");
            UDS_enECUReset(UDS_RESET_HARD);
            return true;
        case 4:
            LOG_vInfo("ECU Reset: 11 02 - ignoring Response");
            UDS_enECUReset(UDS_RESET_KEY_OFF_ON);
            return true;
        default:
            LOG_vError("Invalid ECU Response Mode");
            return false;
    }
}

// Runs two stages, each of which fails with FLASH_RES_POSTPROCESSING_FAILED. The first checks that
// the ECU reports a valid programming state for the blocks it shares with the file. The second
// checks that every file block's version matches its ECU block. An empty file passes at once.
FLASH_tenResult FLASH__enCheckBlocksAgainstODX() {
    const ODX__tsEcuVer& file = FLASH__sOdxBlockVersion;
    if (file.u8BlockCount == 0) {
        LOG_vInfo("FLASH: Skip checking block versions since ODX contains no blocks.");
        return FLASH_RES_OK;
    }
    LOG_vInfo("FLASH: Check if all blocks from the ECU are valid");
    // Only the first min(ECU count, file count) blocks are checked, capped at FLASH_MAX_SW_BLOCKS.
    // With 5 ECU blocks and 3 file blocks, an invalid state in ECU block 4 is not reported.
    const int common = FLASH__u8SwBlockNo < file.u8BlockCount ? FLASH__u8SwBlockNo : file.u8BlockCount;
    bool invalid = false;
    for (int i = 0; i < common && i < FLASH_MAX_SW_BLOCKS; ++i) {
        const FLASH_tstSwBlock& block = FLASH__astSwBlock[i];
        if (block.u8ProgState == 0) continue;
        // Every invalid block is logged before the stage fails, so the log lists all of them.
        LOG_vError("FLASH:Block %02d Clust:%s State:%02X - Invalid", i, block.acBlockVersion, block.u8ProgState);
        invalid = true;
    }
    if (invalid) {
        LOG_vError("FLASH: Not all Blocks from ECU are valid");
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    LOG_vInfo("FLASH: Check if all blocks from ODX match ECU version");
    // Fewer or equally many file blocks pass. More blocks in the file than on the ECU fail before
    // any version is compared.
    if (file.u8BlockCount > FLASH__u8SwBlockNo) {
        LOG_vError("FLASH: The ODX File has more Blocks than the ECU %d %d", FLASH__u8SwBlockNo, file.u8BlockCount);
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    bool mismatch = false;
    // File block j is matched to an ECU block by its byte position in the 0xF1AB answer, not by
    // index. A position outside the block table counts as a mismatch and is logged with "----" and
    // state 0xFF.
    for (int j = 0; j < FLASH__iFileBlockCount(); ++j) {
        int k = 0;
        const FLASH_tstSwBlock* ecu = FLASH__pstEcuBlockOfFileBlock(j, &k);
        if (ecu == nullptr) {
            LOG_vError("FLASH: BytePos %d from ODX lies outside the ECU block table", file.ai32BytePos[j]);
            LOG_vError("FLASH: Block %02d ODX:%s Clust:%s State:%02X - Version Mismatch", j, file.aacBlockVersion[j],
                       "----", 0xFF);
            mismatch = true;
        } else if (std::strncmp(ecu->acBlockVersion, file.aacBlockVersion[j], 4) != 0) {
            LOG_vError("FLASH: Block %02d ODX:%s Clust:%s State:%02X - Version Mismatch", j, file.aacBlockVersion[j],
                       ecu->acBlockVersion, ecu->u8ProgState);
            mismatch = true;
        } else {
            LOG_vInfo("FLASH: Block %02d ODX:%s Clust:%s State:%02X - OK", j, file.aacBlockVersion[j],
                      ecu->acBlockVersion, ecu->u8ProgState);
        }
    }
    // Every block is compared and logged first, so one run reports all mismatches together.
    if (mismatch) {
        LOG_vError("FLASH: Block Version Information do not match");
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    return FLASH_RES_OK;
}
