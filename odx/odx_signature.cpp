// Check-memory commands: the signature and/or checksum of one data block, from the ODX-F
// document or from a signature file chosen by the ECU's key type.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "logging/cnv.h"
#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/odx_values.h"
#include "odx/ofman.h"

namespace {

// Queries the security elements of a data block: in the data block for ODX-F files, in the
// session (selected by the block's short name) for other files.
void vQuerySecurities(ODX__Query& q, const char* id, const char* shortName) {
    if (ODX__boFileIsODXF) {
        q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK[@ID=\"%s\"]/SECURITYS/SECURITY", id);
    } else {
        q.boRun(ODX__pstOdxFile,
                "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION[@ID=\"%s.%s\"]/SECURITYS/SECURITY[VALIDITY-FOR=\"%s\"]",
                ODX__acEcuMemRef, ODX__acSessionSnref, shortName);
    }
}

// Text of the first child element of that name and TYPE, or nullptr.
const char* pcChildText(xmlNodePtr element, const char* name, const char* type) {
    for (xmlNodePtr c = xmlFirstElementChild(element); c != nullptr; c = xmlNextElementSibling(c)) {
        if (std::strcmp(reinterpret_cast<const char*>(c->name), name) != 0) continue;
        xmlChar* t = xmlGetProp(c, reinterpret_cast<const xmlChar*>("TYPE"));
        const bool match = t != nullptr && std::strcmp(reinterpret_cast<const char*>(t), type) == 0;
        if (t != nullptr) xmlFree(t);
        if (match) return c->children != nullptr ? reinterpret_cast<const char*>(c->children->content) : nullptr;
    }
    return nullptr;
}

const char* pcMethod(xmlNodePtr security) { return pcChildText(security, "SECURITY-METHOD", "A_ASCIISTRING"); }

bool boSignatureMethod(const char* method) { return std::strncmp(method, "SIG", 3) == 0; }

// The security element of a block whose method counts: the only one with a method, or, among
// several, the only one with a signature method (the signature path wins over checksums).
// nullptr with *refused false when no element has a method; *refused true (logged) when
// several do and not exactly one of them is a signature method.
xmlNodePtr pstChooseSecurity(const ODX__Query& q, const char* shortName, bool* refused) {
    *refused = false;
    int withMethod = 0, signatures = 0;
    xmlNodePtr first = nullptr, signature = nullptr;
    for (int i = 0; i < q.iCount(); ++i) {
        xmlNodePtr node = q.pstNodeAt(i);
        const char* method = node != nullptr ? pcMethod(node) : nullptr;
        if (method == nullptr) continue;
        if (withMethod++ == 0) first = node;
        if (boSignatureMethod(method) && signatures++ == 0) signature = node;
    }
    if (withMethod <= 1) return first;
    if (signatures == 1) {
        LOG_vInfo("ODX: %s has %d SECURITY elements: the signature method %s is used", shortName, withMethod,
                  pcMethod(signature));
        return signature;
    }
    LOG_vError("ODX: %s has %d SECURITY elements and %d signature methods among them: refused", shortName, withMethod,
               signatures);
    *refused = true;
    return nullptr;
}

// True when the text is an even, non-zero number of hex digits and nothing else.
bool boWholeHex(const std::string& text, const char* shortName) {
    bool complete = false;
    ODX_szHexBytes(text.c_str(), &complete);
    if (!complete) {
        LOG_vError("ODX: Build Signature: Convert Error %.120s", text.c_str());
        LOG_vError("ODX: Signature of %s is not whole hex bytes (%u characters)", shortName,
                   static_cast<unsigned>(text.size()));
    }
    return complete;
}


}  // namespace

bool ODX__boReadSignature(char* buffer, const char* shortName, ODX_tenKeyType keyType) {
    const char* set = "E";
    if (keyType == ODX_KEY_SERIES) {
        set = "S";
    } else if (keyType != ODX_KEY_DEVELOPMENT) {
        LOG_vError("ODX: Did not get information about Development or Series -> try with Development");
    }

    OFMAN_vInit();
    const uint16_t found = OFMAN_u16FindFiles(ODX__stSettings.datflashPath, "^" + ODX__stSettings.sigFilename + "$");
    const std::string path = found == 1 ? OFMAN_strGetODXFilePath(0) : std::string();
    OFMAN_vDeinit();
    if (found == 0) {
        LOG_vError("ODX: Did not find any signature files");
        return false;
    }
    if (found > 1) {
        LOG_vError("ODX: Found more than one signature file");
        return false;
    }

    LOG_vDebug_1("ODX: Reading Signature from %s", path.c_str());
    xmlDocPtr doc = ODX__pstOpenODXDocument(path.c_str());
    if (doc == nullptr) {
        LOG_vError("ODX: Cannot open %s", path.c_str());
        return false;
    }
    bool ok = false;
    {
        ODX__Query q;
        q.boRun(doc,
                "//FDS-PROJECT/FDS-SIGNATURES[@TYPE=\"%s\"]/FDS-SIGNATURE/DATABLOCK-SNREF[text()=\"%s\"]/../"
                "FW-SIGNATURE",
                set, shortName);
        const char* sig = q.pcSingleText();
        if (sig == nullptr) {
            LOG_vError("ODX: Cannot find Signature for %s", shortName);
        } else if (ODX__boCopyText(buffer, ODX_SIGNATURE_SIZE, sig, "Signature")) {
            LOG_vDebug_1("ODX: Found Signature %s for %s", buffer, shortName);
            ok = true;
        }
    }
    ODX__vCloseODXDocument(doc);
    return ok;
}

ODX_tstFlashcmdParam* ODX__pstBuildSignature(const char* id) {
    // Without a short name the session-form queries find nothing and no signature file
    // entry matches, so no check-memory command can result from it.
    const char* sn = ODX__pcGetShortName(id);
    const std::string shortName = sn ? sn : "";

    ODX_tstFlashcmdParam* cmd = ODX__pstNewCmd(ODX_CMD_ERROR);
    if (cmd == nullptr) {
        LOG_vError("ODX: BuildSignature: Out of memory to allocate %d Bytes",
                   static_cast<int>(sizeof(ODX_tstFlashcmdParam)));
        return nullptr;
    }

    ODX__Query q;
    vQuerySecurities(q, id, shortName.c_str());
    bool refused = false;
    const xmlNodePtr security = pstChooseSecurity(q, shortName.c_str(), &refused);
    if (refused) {
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    if (security == nullptr) {
        LOG_vError("ODX: No SECURITY-METHOD for %s", shortName.c_str());
        return cmd;
    }
    const std::string method(pcMethod(security));
    const char* const fwChecksum = pcChildText(security, "FW-CHECKSUM", "A_BYTEFIELD");

    std::string text;  // the hex text the command's bytes are made of
    if (boSignatureMethod(method.c_str())) {
        LOG_vDebug_1("ODX: Found %s method for %s using SIG path", method.c_str(), shortName.c_str());
        std::string signature;
        if (!ODX__stSettings.sigFilename.empty()) {
            std::unique_ptr<char[]> sigBuffer(new char[ODX_SIGNATURE_SIZE]());
            if (ODX__boReadSignature(sigBuffer.get(), shortName.c_str(), ODX__enKeyType)) signature = sigBuffer.get();
        } else {
            if (const char* s = pcChildText(security, "FW-SIGNATURE", "A_BYTEFIELD")) {
                LOG_vDebug_3("ODX: FW-SIGNATURE: %s", s);
                signature = s;
            } else {
                LOG_vError("ODX: No FW-SIGNATURE for %s found", shortName.c_str());
            }
        }
        text = signature;
        if (const char* checksum = fwChecksum) {
            LOG_vDebug_3("ODX: FW-CHECKSUM: %s", checksum);
            text = signature + checksum;
            if (ODX__boGetEncryptionAndCompressionMethod(id, &cmd->u8CompEncMethod)) {
                if (cmd->u8CompEncMethod == 0) {
                    LOG_vDebug_1("ODX: Using only FW-SIGNATURE for CheckMemory");
                    text = signature;
                } else {
                    LOG_vDebug_1("ODX: Using FW-SIGNATURE + FW-CHECKSUM for CheckMemory");
                }
            }
        } else {
            LOG_vInfo("ODX: No FW-CHECKSUM for SIG %s found", shortName.c_str());
        }
        // A signature that could not be found leaves no text: no command is built from it.
        if (signature.empty()) {
            text.clear();
        } else if (!boWholeHex(signature, shortName.c_str())) {
            ODX__vFreeCmd(cmd);
            return nullptr;
        }
    } else {
        LOG_vDebug_1("ODX: Found %s method for %s using CHECKSUM", method.c_str(), shortName.c_str());
        if (const char* checksum = fwChecksum) {
            text = checksum;
        } else {
            LOG_vError("ODX: No FW-CHECKSUM for  %s found", shortName.c_str());
        }
    }

    LOG_vDebug_3("ODX: Using Signature: %s", text.c_str());
    // Signature and checksum must each be whole hex bytes: a stray character or a lost digit
    // would otherwise shorten or shift the bytes sent and fail only at the ECU's check.
    if (!text.empty() && !boWholeHex(text, shortName.c_str())) {
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    const size_t allocLength = text.size() / 2;
    uint8_t* bytes = nullptr;
    if (allocLength > 0) {
        bytes = static_cast<uint8_t*>(std::malloc(allocLength));
        if (bytes == nullptr) {
            LOG_vError("ODX: Build Signature: Out of memory to allocate %d Bytes", static_cast<int>(allocLength));
            ODX__vFreeCmd(cmd);
            return nullptr;
        }
    }
    const uint32_t count = allocLength > 0 ? CNV_u32HexStrToByteArray(text.c_str(), bytes) : 0;
    cmd->pu8Data = bytes;
    if (count == 0 || count > 0xFFFF) {
        if (count > 0xFFFF) LOG_vError("ODX: Build Signature: %u Bytes do not fit a check memory request", count);
        LOG_vError("ODX: Build Signature: Convert Error %s", text.c_str());
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    cmd->u16SigLength = static_cast<uint16_t>(count);
    LOG_vDebug_3("ODX: Signature Size is %d", cmd->u16SigLength);
    cmd->enFlashCmd = ODX_CMD_CHECK_MEMORY;

    if (!ODX__boGetSourceAddress(id, &cmd->u32MemAddress)) {
        LOG_vError("ODX: BuildSignature GetSourceAddress %s", q.expr());
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    if (!ODX__boGetUncompressedSize(id, &cmd->u32MemSize)) {
        LOG_vError("ODX: BuildSignature GetUncompressedSize %s", q.expr());
        ODX__vFreeCmd(cmd);
        return nullptr;
    }
    cmd->u8Alfid = ODX__u8AlfidCheckMemory;
    return cmd;
}
