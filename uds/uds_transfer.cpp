// Flash transfer routines: download (from memory or chunk by chunk from the bytes' owner),
// erase, check memory, update execution, the programming checks and the wait for the ECU.
#include <cstdlib>
#include <vector>

#include "logging/log.h"
#include "uds/uds_events.h"
#include "uds/uds_internal.h"

namespace {

// Room for alfid, four address and four size bytes.
constexpr uint16_t UDS__ADDR_SIZE_MAX = 9;
// The RequestDownload answer's parameter part: lengthFormatIdentifier + up to 11 length bytes.
constexpr uint16_t UDS__RD_ANSWER_MAX = 12;

// Writes alfid, the address in (alfid & 0x0F) and the size in (alfid >> 4) big-endian bytes.
// The two formats receive the offending nibble when a field would need more than 4 bytes.
bool UDS__boEncodeAlfid(uint8_t alfid, uint32_t address, uint32_t size, uint8_t* out, uint16_t* len,
                        const char* addrErrFmt, const char* sizeErrFmt) {
    // The low nibble gives the address byte count and the high nibble the size byte count. For
    // example, alfid 0x24 with address 0x00010000 and size 0x1234 writes 24 00 01 00 00 12 34.
    const unsigned addrBytes = alfid & 0x0Fu;
    const unsigned sizeBytes = alfid >> 4;
    // Counts above 4 are rejected, so each field fits a uint32_t and the output never exceeds
    // UDS__ADDR_SIZE_MAX bytes.
    if (addrBytes > 4) {
        LOG_vError(addrErrFmt, addrBytes);
        return false;
    }
    if (sizeBytes > 4) {
        LOG_vError(sizeErrFmt, sizeBytes);
        return false;
    }
    uint16_t n = 0;
    out[n++] = alfid;
    // Bytes are written most significant first. A count of 0 writes nothing; a short count keeps
    // only the low bytes, so 2 address bytes of 0x12345678 give 56 78.
    for (unsigned i = addrBytes; i > 0; --i) out[n++] = static_cast<uint8_t>(address >> (8 * (i - 1)));
    for (unsigned i = sizeBytes; i > 0; --i) out[n++] = static_cast<uint8_t>(size >> (8 * (i - 1)));
    *len = n;
    return true;
}

uint32_t UDS__u32NumberOfBlocks(uint32_t length, uint32_t block) {
    // Ceiling division in 64 bits, so that length + block - 1 cannot overflow. For example, length
    // 10 with block 4 gives 13 / 4 = 3 blocks, and length 0 gives 0.
    return static_cast<uint32_t>((static_cast<uint64_t>(block) - 1 + length) / block);
}

// Routine status record of one routine: 1 byte 0 means success. Texts by caller.
enum UDS__tenStatus { UDS__STATUS_OK, UDS__STATUS_FAILED, UDS__STATUS_LENGTH };

UDS__tenStatus UDS__enOneByteStatus(const std::vector<uint8_t>& record, uint16_t len) {
    // A record of any length other than exactly one byte, an empty one included, is reported as a
    // length failure.
    if (len != 1) return UDS__STATUS_LENGTH;
    return record[0] == 0 ? UDS__STATUS_OK : UDS__STATUS_FAILED;
}

// Runs check-memory routine 0x0202 with `data`; true when the ECU reports status 0.
// `address` < 0: the form without an address in its texts.
bool UDS__boCheckMemoryRoutine(const uint8_t* data, uint32_t length, int64_t address) {
    // The capacity is the full buffer size, so a long status record reaches the length check
    // instead of failing in UDS__enCopyOut.
    std::vector<uint8_t> record(UDS_u16BufMax());
    uint16_t len = UDS_u16BufMax();
    if (UDS_enRoutineControl(UDS_RC_START_ROUTINE, UDS_RID_CHECK_MEMORY, data, static_cast<uint16_t>(length),
                             record.data(), &len) != UDS_RES_OK) {
        return false;
    }
    // a is used only when address >= 0, so the conversion of -1 is never printed.
    const uint32_t a = static_cast<uint32_t>(address);
    switch (UDS__enOneByteStatus(record, len)) {
        case UDS__STATUS_OK:
            if (address >= 0) LOG_vDebug_1("UDS: CheckMem Okay - Addr:0x%08X", a);
            else LOG_vDebug_1("UDS: CheckMem Okay");
            return true;
        case UDS__STATUS_FAILED:
            if (address >= 0) LOG_vError("UDS: CheckMem Failed - Addr:0x%08X Result: %02X", a, record[0]);
            else LOG_vError("UDS: CheckMem Failed - Result: %02X", record[0]);
            return false;
        case UDS__STATUS_LENGTH:
            break;
    }
    if (address >= 0) LOG_vError("UDS: CheckMem Failed to much Data in Answer - Addr:0x%08X", a);
    else LOG_vError("UDS: CheckMem Failed to much Data in Answer");
    return false;
}

// Routine data may fill the request buffer up to its four routine-control header bytes.
bool UDS__boCheckMemoryDataFits(uint32_t length) {
    // length + 4 is the whole routine control request: service byte, control type, the two routine
    // id bytes, and the data.
    if (length + 4u <= UDS_u16BufMax()) return true;
    LOG_vError("UDS: CheckMem Failed - Routine Data of %u Bytes exceeds the buffer of %u Bytes", length,
               static_cast<unsigned>(UDS_u16BufMax()));
    return false;
}

// RequestDownload, the blocks by `transfer` (given the block length the ECU allows), and
// RequestTransferExit.
template <typename Transfer>
bool UDS__boDownload(uint8_t alfid, uint8_t dfi, uint32_t address, uint32_t memSize, bool dataGiven, uint32_t length,
                     const Transfer& transfer) {
    // Null data or an empty download is rejected before any request is sent.
    if (!dataGiven || length == 0) {
        LOG_vError("UDS: TDB Invalid Parameter Data");
        return false;
    }
    // params holds the data format identifier followed by the encoded alfid fields, at most 10
    // bytes; paramLen + 1 below counts both.
    uint8_t params[1 + UDS__ADDR_SIZE_MAX];
    uint16_t paramLen = 0;
    params[0] = dfi;
    if (!UDS__boEncodeAlfid(alfid, address, memSize, params + 1, &paramLen,
                            "UDS: TDB Failed - Invalid MemoryAddress Length 0x%02X",
                            "UDS: TDB Failed - Invalid UnCompressedMemorySize Length 0x%02X")) {
        return false;
    }
    LOG_vDebug_1("UDS: TDB Address:0x%08X Size:%d", address, static_cast<int>(length));

    uint8_t answer[UDS__RD_ANSWER_MAX];
    uint16_t answerLen = sizeof answer;
    if (UDS_enRequestDownload(params, static_cast<uint16_t>(paramLen + 1), answer, &answerLen) != UDS_RES_OK) {
        LOG_vError("UDS: TDB Request Download failed");
        return false;
    }
    // The high nibble of lfid is the number of block-length bytes that follow, and the answer must
    // be exactly those plus lfid. For example, 20 0F FA gives k = 2 and maxBlock = 4090. An empty
    // answer gives k = 0, which fails the length check.
    const uint8_t lfid = answerLen > 0 ? answer[0] : 0;
    const unsigned k = lfid >> 4;
    if (answerLen != k + 1) {
        LOG_vError("UDS: TDB Invalid LengthFormatIdentifier received 0x%02X", lfid);
        return false;
    }
    uint32_t maxBlock = 0;
    for (unsigned i = 1; i <= k; ++i) maxBlock = (maxBlock << 8) | answer[i];
    // maxBlock also counts the service byte and the counter, so a value of 2 or less leaves no
    // room for data.
    if (maxBlock <= 2) {
        LOG_vError("UDS: TDB Max Block Length is Zero");
        return false;
    }
    // The data per TransferData is min(maxBlock, buffer size) - 2. For example, maxBlock 4090 with
    // a 4095-byte buffer gives 4088. This keeps block + 2 within the buffer, so the chunk path
    // always reads in place.
    const uint32_t block = (maxBlock < UDS_u16BufMax() ? maxBlock : UDS_u16BufMax()) - 2;
    LOG_vDebug_1("UDS: TDB MaxBlockLength %lu (0x%08X)", static_cast<unsigned long>(block), block);

    // RequestTransferExit is sent only after every block has been accepted.
    if (!transfer(block)) return false;
    if (UDS_enRequestTransferExit() != UDS_RES_OK) {
        LOG_vError("UDS: TDB Request Data Exit Failed");
        return false;
    }
    return true;
}

}  // namespace

bool UDS_boDoTransferDataBlock(uint8_t alfid, uint8_t dfi, uint32_t address, uint32_t memSize, const uint8_t* data,
                               uint32_t length) {
    // The lambda captures data and length by reference; it runs only during this call.
    return UDS__boDownload(alfid, dfi, address, memSize, data != nullptr, length,
                           [&](uint32_t block) { return UDS_boTransferMemory(data, length, block); });
}

bool UDS_boDoTransferDataBlock(uint8_t alfid, uint8_t dfi, uint32_t address, uint32_t memSize,
                               const UDS_tstChunkSource& source, uint32_t length) {
    return UDS__boDownload(alfid, dfi, address, memSize, source.read != nullptr, length,
                           [&](uint32_t block) { return UDS_boTransferChunks(source, length, block); });
}

bool UDS_boTransferMemory(const uint8_t* data, uint32_t length, uint32_t blockLength) {
    // blockLength is limited to 16 bits because each chunk and the TransferData length are
    // uint16_t.
    if (data == nullptr || blockLength == 0 || blockLength > 0xFFFFu) {
        LOG_vError("UDS: TDB Invalid Parameter Data");
        return false;
    }
    const uint32_t blocks = UDS__u32NumberOfBlocks(length, blockLength);
    LOG_vDebug_1("UDS: TDB Number of Blocks to Transmit: %d", static_cast<int>(blocks));
    uint32_t offset = 0;
    // The block counter starts at 1 and wraps after 255, so block 256 sends counter 0 and block
    // 257 sends counter 1.
    for (uint32_t i = 1; i <= blocks; ++i) {
        const uint32_t left = length - offset;
        // Every block is blockLength except the last, which carries the remainder. For example,
        // length 10 with block 4 sends 4, 4, then 2 bytes.
        const uint16_t chunk = static_cast<uint16_t>(left < blockLength ? left : blockLength);
        const uint8_t counter = static_cast<uint8_t>(i % 256);
        if (UDS_enTransferData(counter, data + offset, chunk) != UDS_RES_OK) {
            LOG_vError("UDS: TDB Transfer Failed BlockNo:%d/%d BlockSequenceCounter:%d Size:0x%04X",
                       static_cast<int>(i), static_cast<int>(blocks), counter, chunk);
            return false;
        }
        LOG_vDebug_1("UDS TDB Transfered BlockNo:%d/%d BlockSequenceCounter:%d Size:0x%04X", static_cast<int>(i),
                     static_cast<int>(blocks), counter, chunk);
        // The event is published only after the ECU has accepted the block, and carries that
        // block's data byte count.
        UDS_NotifyTransferDataAccepted(chunk);
        offset += chunk;
    }
    return true;
}

bool UDS_boTransferChunks(const UDS_tstChunkSource& source, uint32_t length, uint32_t blockLength) {
    if (source.read == nullptr || blockLength == 0 || blockLength > 0xFFFFu) {
        LOG_vError("UDS: TDB Invalid Parameter Data");
        return false;
    }
    // open is optional. If it fails, the function returns without calling close.
    if (source.open != nullptr && !source.open(source.context)) return false;
    // Each block is read straight into the request buffer when it fits there (always, for the
    // block length the ECU's RequestDownload answer allows); otherwise through a buffer of its own.
    const bool inPlace = blockLength + 2u <= UDS_u16BufMax();
    // A separate malloc buffer is used only when a block would not fit behind the 2 header bytes
    // of the request buffer.
    uint8_t* buffer = inPlace ? UDS__pu8TransferDataBuffer() : static_cast<uint8_t*>(std::malloc(blockLength));
    if (buffer == nullptr) {
        LOG_vError("UDS: Out of memory to allocate %d Bytes", static_cast<int>(blockLength));
        if (source.close != nullptr) source.close(source.context);
        return false;
    }
    const uint32_t blocks = UDS__u32NumberOfBlocks(length, blockLength);
    LOG_vDebug_1("UDS: TDB Number of Blocks to Transmit: %d", static_cast<int>(blocks));
    bool ok = true;
    uint32_t offset = 0;
    // The loop stops at the first read or transfer failure. Cleanup below runs on every path after
    // a successful open.
    for (uint32_t i = 1; i <= blocks && ok; ++i) {
        const uint32_t left = length - offset;
        const uint16_t chunk = static_cast<uint16_t>(left < blockLength ? left : blockLength);
        const uint8_t counter = static_cast<uint8_t>(i % 256);
        // read must fill exactly chunk bytes. In place, they land at offset 2 of the request
        // buffer and are sent without a copy.
        if (!source.read(source.context, buffer, chunk)) {
            LOG_vError("UDS: Can't read BlockNo:%d/%d BlockSequenceCounter:%d Size:0x%04X", static_cast<int>(i),
                       static_cast<int>(blocks), counter, chunk);
            ok = false;
        } else if ((inPlace ? UDS__enTransferDataInPlace(counter, chunk) : UDS_enTransferData(counter, buffer, chunk)) !=
                   UDS_RES_OK) {
            LOG_vError("UDS: TDB Transfer Failed BlockNo:%d/%d BlockSequenceCounter:%d Size:0x%04X",
                       static_cast<int>(i), static_cast<int>(blocks), counter, chunk);
            ok = false;
        } else {
            LOG_vDebug_1("UDS: TDB Transfered BlockNo:%d/%d BlockSequenceCounter:%d Size:0x%04X",
                         static_cast<int>(i), static_cast<int>(blocks), counter, chunk);
            UDS_NotifyTransferDataAccepted(chunk);
            offset += chunk;
        }
    }
    // Only the malloc buffer is freed; the request buffer is static and belongs to
    // uds_services.cpp.
    if (!inPlace) std::free(buffer);
    if (source.close != nullptr) source.close(source.context);
    return ok;
}

bool UDS_boDoEraseMemory(uint8_t alfid, uint32_t address, uint32_t size) {
    uint8_t data[UDS__ADDR_SIZE_MAX];
    uint16_t dataLen = 0;
    if (!UDS__boEncodeAlfid(alfid, address, size, data, &dataLen,
                            "UDS: EraseMem Failed - Invalid MemoryAddress Length 0x%02X",
                            "UDS: EraseMem Failed - Invalid MemorySize Length 0x%02X")) {
        return false;
    }
    std::vector<uint8_t> record(UDS_u16BufMax());
    uint16_t len = UDS_u16BufMax();
    if (UDS_enRoutineControl(UDS_RC_START_ROUTINE, UDS_RID_ERASE_MEMORY, data, dataLen, record.data(), &len) !=
        UDS_RES_OK) {
        return false;
    }
    // The erase routine succeeds only on a one-byte status record of 0.
    switch (UDS__enOneByteStatus(record, len)) {
        case UDS__STATUS_OK:
            LOG_vDebug_1("UDS: EraseMem Okay Addr:0x%08X", address);
            return true;
        case UDS__STATUS_FAILED:
            LOG_vError("UDS: EraseMem Failed - Addr:0x%08X Result: %02X", address, record[0]);
            return false;
        case UDS__STATUS_LENGTH:
            break;
    }
    LOG_vError("UDS: EraseMem Failed to much Data in Answer - Addr:0x%08X", address);
    return false;
}

bool UDS_boDoCheckMemory(uint8_t alfid, uint32_t address, uint32_t size, uint16_t sigLen, const uint8_t* sig) {
    uint8_t head[UDS__ADDR_SIZE_MAX];
    uint16_t headLen = 0;
    if (!UDS__boEncodeAlfid(alfid, address, size, head, &headLen,
                            "UDS: CheckMem Failed - Invalid MemoryAddress Length 0x%02X",
                            "UDS: CheckMem Failed - Invalid MemorySize Length 0x%02X")) {
        return false;
    }
    // A null signature sends a signature length of 0 and no signature bytes.
    if (sig == nullptr) sigLen = 0;
    // The layout is the alfid fields, a 2-byte big-endian signature length, then the signature.
    // For example, alfid 0x44 with a 64-byte signature gives 9 + 2 + 64 = 75 bytes.
    const uint32_t total = headLen + 2u + sigLen;
    // sigLen can reach 65535, so the size is checked before the data is built and cast to 16 bits.
    if (!UDS__boCheckMemoryDataFits(total)) return false;
    std::vector<uint8_t> data(head, head + headLen);
    data.push_back(static_cast<uint8_t>(sigLen >> 8));
    data.push_back(static_cast<uint8_t>(sigLen));
    data.insert(data.end(), sig, sig + sigLen);
    return UDS__boCheckMemoryRoutine(data.data(), total, address);
}

bool UDS_boDoCheckMemory_v200(uint16_t length, const uint8_t* data) {
    if (data == nullptr) length = 0;
    if (!UDS__boCheckMemoryDataFits(length)) return false;
    // The caller's routine data goes out unchanged; -1 selects the log texts without an address.
    return UDS__boCheckMemoryRoutine(data, length, -1);
}

bool UDS_boDoUpdateExecution(uint8_t b0, uint8_t b1, uint8_t b2) {
    const uint8_t options[3] = {b0, b1, b2};
    std::vector<uint8_t> record(UDS_u16BufMax());
    uint16_t len = UDS_u16BufMax();
    if (UDS_enRoutineControl(UDS_RC_START_ROUTINE, UDS_RID_UPDATE_EXECUTION, options, 3, record.data(), &len) !=
        UDS_RES_OK) {
        LOG_vError("UDS: UpdateExec Failed - No Answer");
        return false;
    }
    // The start answer must carry no status record at all.
    if (len != 0) {
        LOG_vError("UDS: UpdateExec Failed to much Data in Answer");
        return false;
    }
    // Waits 1 s before the first results request.
    UDS__vSleepMs(1000);
    for (;;) {
        len = UDS_u16BufMax();
        if (UDS_enRoutineControl(UDS_RC_REQUEST_ROUTINE_RESULTS, UDS_RID_UPDATE_EXECUTION, nullptr, 0, record.data(),
                                 &len) != UDS_RES_OK) {
            return false;
        }
        // An empty results record counts as 0x00 and ends in the unknown-status error.
        const uint8_t status = len > 0 ? record[0] : 0x00;
        // Polling repeats every 1 ms as long as the ECU answers 0x01. Byte 1, when present, is
        // logged as a percentage.
        if (status == 0x01) {
            LOG_vDebug_1("UDS: Update Result is pending (%d percent)", len > 1 ? record[1] : 0);
            UDS__vSleepMs(1);
            continue;
        }
        // 0x24 ends with success; any other status fails.
        if (status == 0x24) return true;
        LOG_vError("UDS: Unknown Status 0x%02X", status);
        return false;
    }
}

bool UDS_boDoCheckProgrammingPreConditions() {
    std::vector<uint8_t> record(UDS_u16BufMax());
    uint16_t len = UDS_u16BufMax();
    if (UDS_enRoutineControl(UDS_RC_START_ROUTINE, UDS_RID_CHECK_PROGRAMMING_PRECONDITIONS, nullptr, 0,
                             record.data(), &len) != UDS_RES_OK) {
        return false;
    }
    // Succeeds only when the ECU returns an empty status record. Otherwise the count and the first
    // byte are logged.
    if (len == 0) {
        LOG_vInfo("UDS: Check Programming Preconditions OK");
        return true;
    }
    LOG_vError("UDS: Preconditions not fullfilled Count:%d Data:%02X", static_cast<int>(len), record[0]);
    return false;
}

bool UDS_boDoCheckProgrammingDependencies() {
    std::vector<uint8_t> record(UDS_u16BufMax());
    uint16_t len = UDS_u16BufMax();
    if (UDS_enRoutineControl(UDS_RC_START_ROUTINE, UDS_RID_CHECK_PROGRAMMING_DEPENDENCIES, nullptr, 0,
                             record.data(), &len) != UDS_RES_OK) {
        return false;
    }
    // The record must be exactly one byte, and 0 means success. Any other length fails without a
    // log line.
    if (len != 1) return false;
    if (record[0] == 0) {
        LOG_vInfo("UDS: Check Programming Dependencies OK");
        return true;
    }
    LOG_vError("UDS:  Check Programming Dependencies failed %02X", record[0]);
    return false;
}

void UDS_vWaitUntilECUConnected() {
    if (UDS__stSettings.ethernet) UDS_vWaitUntilECUConnectedDOIP();
    else UDS_vWaitUntilECUConnectedCAN();
}

void UDS_vWaitUntilECUConnectedCAN() {
    const int32_t loops = UDS__stSettings.connectLoops;
    // connectLoops < 0 skips the wait; 0 retries until the ECU answers; n > 0 allows at most n
    // attempts. The caller is not told which way the loop ended.
    if (loops < 0) {
        LOG_vInfo("UDS: Skip connection loop...");
        return;
    }
    for (int32_t attempt = 1;; ++attempt) {
        LOG_vInfo("FLASH: Waiting for ECU");
        // Each attempt sleeps 1 s first, so even an ECU that is already present costs one second.
        UDS__vSleepMs(1000);
        if (UDS__enTesterPresent(IF_SOCKET_PHY, UDS_SUPPRESS_POS_RESP_OFF) == UDS_RES_OK) return;
        if (loops > 0 && attempt >= loops) return;
    }
}

void UDS_vWaitUntilECUConnectedDOIP() {
    LOG_vInfo("UDS: Waiting for ECU");
    const int32_t loops = UDS__stSettings.connectLoops;
    if (loops < 0) {
        LOG_vInfo("UDS: Skip connection loop...");
    } else {
        for (int32_t attempt = 1;; ++attempt) {
            UDS__vSleepMs(1000);
            // Polls the DoIP connection check instead of sending TesterPresent. The closing log
            // line is written on every path, the skipped loop included.
            if (UDS__boIsClusterConnected()) break;
            if (loops > 0 && attempt >= loops) break;
        }
    }
    LOG_vInfo("UDS: .. connected");
}
