// Opening an ODX-F file: block versions (with the byte positions from the diagnostic layer
// files) and the software version in the file name.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>

#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/odx_values.h"
#include "odx/pdx.h"
#include "odx/ofman.h"

namespace {

// Byte position from one layer file, or -1.
int iBytePosFromLayer(const char* layerFile, const char* diagService, const char* outParam) {
    // Each layer file is opened as a document of its own and closed before the return, so
    // ODX__pstOdxFile is left untouched.
    xmlDocPtr layer = ODX__pstOpenODXDocument(layerFile);
    if (layer == nullptr) {
        LOG_vError("ODX: Cannot open %s", layerFile);
        return -1;
    }
    int result = -1;
    ODX__Query q;
    q.boRun(layer,
            "//DIAG-LAYER-CONTAINER/ECU-VARIANTS/ECU-VARIANT/DIAG-COMMS/DIAG-SERVICE[@ID=\"%s\"]/POS-RESPONSE-REFS/"
            "POS-RESPONSE-REF/@ID-REF",
            diagService);
    // The diagnostic service's positive-response reference links the service to the response whose
    // parameter carries the byte position.
    const char* posResp = q.pcSingleText();
    if (posResp == nullptr) {
        LOG_vError("ODX: >%s< not found", q.expr());
        // A missing reference is logged, but the second query still runs, with an empty name in
        // place of the reference.
        posResp = "";
    }
    LOG_vDebug_1("ODX: POS RESP: %s", posResp);
    // Kept as a string before q is run again for the next query.
    const std::string posRespRef(posResp);
    q.boRun(layer,
            "//DIAG-LAYER-CONTAINER/ECU-VARIANTS/ECU-VARIANT/POS-RESPONSES/POS-RESPONSE/SHORT-NAME[text()=\"%s\"]/../"
            "PARAMS/PARAM/SHORT-NAME[text()=\"%s\"]/../BYTE-POSITION",
            posRespRef.c_str(), outParam);
    if (const char* text = q.pcSingleText()) {
        LOG_vInfo("ODX: Datablock:%s Byte Pos from Layer:%s", outParam, text);
        char* end = nullptr;
        errno = 0;
        // Only a whole, non-negative decimal that fits an int is taken: "12" gives 12, while
        // "12a", "-1" and "0x0C" leave the result at -1.
        const long value = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > INT_MAX) {
            LOG_vError("ODX: BYTE-POSITION >%s< is not a decimal number", text);
        } else {
            result = static_cast<int>(value);
        }
    } else {
        LOG_vError("ODX: >%s< not found", q.expr());
    }
    ODX__vCloseODXDocument(layer);
    return result;
}

}  // namespace

// Finds the byte position of an identification through the ODX-F file's memory connector. It reads
// the identification's OUT-PARAM and DIAG-COMM short names, then asks every referenced layer
// document. It returns -1 when nothing usable is found.
int ODX__iFindLayerRefs(const char* identName) {
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: Find Layer Refs Document is NULL");
        return -1;
    }
    ODX__Query q;
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/IDENT-DESCS/IDENT-DESC/IDENT-IF-SNREF[@SHORT-NAME=\"%s\"]/../"
            "OUT-PARAM-IF-SNREF/@SHORT-NAME",
            identName);
    const char* outParamText = q.pcSingleText();
    if (outParamText == nullptr) {
        LOG_vError("ODX: Shortname %s has no OUT-PARAM-IF-SNREF", identName);
        return -1;
    }
    // Copied before q is run again.
    const std::string outParam(outParamText);
    LOG_vInfo("ODX: OUT-PARAM-IF-SNREF:%s", outParam.c_str());

    q.boRun(ODX__pstOdxFile,
            "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/IDENT-DESCS/IDENT-DESC/IDENT-IF-SNREF[@SHORT-NAME=\"%s\"]/../"
            "DIAG-COMM-SNREF/@SHORT-NAME",
            identName);
    const char* diagText = q.pcSingleText();
    if (diagText == nullptr) {
        LOG_vError("ODX: Shortname %s has no DIAG-COMM-SNREF", identName);
        return -1;
    }
    const std::string diagService(diagText);
    LOG_vInfo("ODX: DIAG-COMM-SNREF:%s", diagService.c_str());

    // Only the count of LAYER-REF entries is used here; each entry is read again by its index
    // below.
    q.boRun(ODX__pstOdxFile, "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/LAYER-REFS/*");
    if (!q.boHasResult()) {
        LOG_vError("ODX: >%s< not found", q.expr());
        return -1;
    }
    const int layers = q.iCount();
    int result = -1;
    // XPath positions start at 1, while the logs count layers from 0. When several layers give a
    // position, the last one wins.
    for (int j = 1; j <= layers; ++j) {
        ODX__Query lq;
        lq.boRun(ODX__pstOdxFile, "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/LAYER-REFS/LAYER-REF[%d]/@DOCREF", j);
        if (lq.pcSingleText() == nullptr) {
            LOG_vError("ODX: Layer %d has no DOCREF", j - 1);
            continue;
        }
        const std::string docRef(lq.pcSingleText());
        lq.boRun(ODX__pstOdxFile, "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/LAYER-REFS/LAYER-REF[%d]/@ID-REF", j);
        if (lq.pcSingleText() == nullptr) {
            LOG_vError("ODX: Layer %d has no ID-REF", j - 1);
            continue;
        }
        LOG_vInfo("ODX: Layer:%d DOCREF:%s ID-REF:%s", j - 1, docRef.c_str(), lq.pcSingleText());

        // The layer document is the .odx; general ODX tools name it .odx-d, which is looked
        // for only where no .odx matches (a package may carry both).
        uint16_t found = 0;
        std::string layerFile;
        // Example: a DOCREF of ABC first searches "^ABC.*.odx$" (with ABC escaped);
        // "^ABC.*.odx-d$" is tried only if that finds nothing.
        for (const char* extension : {".odx$", ".odx-d$"}) {
            OFMAN_vInit();
            found = OFMAN_u16FindFiles(ODX__stSettings.datflashPath, "^" + OFMAN_strEscape(docRef) + ".*" + extension);
            // The path is taken before OFMAN_vDeinit ends the search; found still tells the loop
            // and the checks below how many files matched.
            if (found == 1) layerFile = OFMAN_strGetODXFilePath(0);
            OFMAN_vDeinit();
            if (found != 0) break;
        }
        if (found == 0) {
            LOG_vError("ODX: Did not find any files");
            continue;
        }
        if (found > 1) {
            LOG_vError("ODX: Found more than one file");
            continue;
        }
        // A layer without a position (-1) keeps the value an earlier layer gave.
        const int pos = iBytePosFromLayer(layerFile.c_str(), diagService.c_str(), outParam.c_str());
        if (pos >= 0) result = pos;
    }
    return result;
}

// Counts the DATABLOCK-REFs of the session named by ODX__acEcuMemRef and ODX__acSessionSnref.
// notFound is a log format that takes the query text; nullptr keeps a count of 0 silent.
int ODX__iCountDatablockRefs(const char* notFound) {
    ODX__Query q;
    q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION[@ID=\"%s.%s\"]/DATABLOCK-REFS/*",
            ODX__acEcuMemRef, ODX__acSessionSnref);
    if (q.iCount() == 0 && notFound != nullptr) LOG_vError(notFound, q.expr());
    return q.iCount();
}

// k is the 1-based XPath index of the reference; id receives its ID-REF.
bool ODX__boGetDatablockRef(int k, std::string& id) {
    ODX__Query q;
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION[@ID=\"%s.%s\"]/DATABLOCK-REFS/DATABLOCK-REF[%d]/@ID-REF",
            ODX__acEcuMemRef, ODX__acSessionSnref, k);
    if (q.pcSingleText() == nullptr) {
        LOG_vError("ODX: Datablock %d has no ID-REF", k - 1);
        return false;
    }
    id = q.pcSingleText();
    return true;
}

// Fills one entry for each data block that carries a block version and skips blocks without one. A
// duplicated or malformed version, a missing name or too many blocks refuses the whole file.
bool ODX__boReadBlockVersions(ODX__tsEcuVer& record) {
    record.u8BlockCount = 0;
    const int n = ODX__iCountDatablockRefs("ODX: No Datablock Refs found %s");
    if (n == 0) return false;
    ODX__Query q;
    int i = 0;
    for (int k = 1; k <= n; ++k) {
        std::string id;
        if (!ODX__boGetDatablockRef(k, id)) return false;

        // With memory specification 2.0.0, only blocks of TYPE DATA are read for a block version;
        // blocks of other types are skipped.
        if (ODX__enEcuMemSpecVersion == ODX_MEMSPEC_2_0_0) {
            q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK[@ID=\"%s\"]/@TYPE", id.c_str());
            const char* type = q.pcText();
            if (type == nullptr || std::strcmp(type, "DATA") != 0) {
                LOG_vDebug_1("ODX: Datablock ID-REF: %s is of type: %s", id.c_str(), type ? type : "");
                continue;
            }
        }

        q.boRun(ODX__pstOdxFile,
                "//ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK[@ID=\"%s\"]/OWN-IDENTS/OWN-IDENT/SHORT-NAME[starts-with(.,"
                "\"OI_VWLogicSoftwBlockVersi\")]/../IDENT-VALUE[@TYPE=\"A_ASCIISTRING\"]",
                id.c_str());
        if (!q.boHasResult()) {
            LOG_vDebug_1("ODX: Datablock ID-REF: %s has no IDENT-VALUE for OI_VWLogicSoftwBlockVersi", id.c_str());
            continue;
        }
        if (q.iCount() == 0) {
            LOG_vDebug_1("ODX: Datablock ID-REF: %s has less than 1 IDENT-VALUE for OI_VWLogicSoftwBlockVersi",
                         id.c_str());
            continue;
        }
        if (q.iCount() > 1) {
            LOG_vError("ODX: Datablock ID-REF: %s has more than 1 IDENT-VALUE for OI_VWLogicSoftwBlockVersi",
                       id.c_str());
            return false;
        }
        // Checked only for a block that will be stored, so skipped blocks do not count towards
        // ODX_MAX_BLOCKS.
        if (i >= ODX_MAX_BLOCKS) {
            LOG_vError("ODX: More than %d blocks with a block version, Datablock ID-REF: %s", ODX_MAX_BLOCKS,
                       id.c_str());
            return false;
        }
        // The comparison with the ECU reads exactly 4 characters: a version of another length
        // (or none) would compare bytes the document does not give.
        const std::string version = ODX_strTrimmed(q.pcText());
        if (version.size() != ODX_VERSION_SIZE - 1) {
            LOG_vError("ODX: Datablock ID-REF: %s has block version \"%.40s\", not %d characters: refused", id.c_str(),
                       version.c_str(), ODX_VERSION_SIZE - 1);
            return false;
        }
        // Copies the four characters and the terminating zero.
        std::memcpy(record.aacBlockVersion[i], version.c_str(), ODX_VERSION_SIZE);

        q.boRun(ODX__pstOdxFile,
                "//ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK[@ID=\"%s\"]/OWN-IDENTS/OWN-IDENT/SHORT-NAME[starts-with(.,"
                "\"OI_VWLogicSoftwBlockVersi\")]",
                id.c_str());
        if (q.iCount() != 1) {
            LOG_vError("ODX: Datablock ID-REF: %s has no SHORT-NAME for OI_VWLogicSoftwBlockVersi", id.c_str());
            return false;
        }
        LOG_vDebug_1("ODX: Datablock ID-REF: %s has IDENT-VALUE", id.c_str());
        const char* identName = q.pcText() ? q.pcText() : "";
        if (!ODX__boCopyText(record.aacBlockIdentName[i], sizeof record.aacBlockIdentName[i], identName,
                             "Block identification name")) {
            return false;
        }

        int pos = ODX__iFindLayerRefs(record.aacBlockIdentName[i]);
        if (pos == -1) {
            // Fallback positions follow the block index in steps of four: block 0 at byte 3, block
            // 1 at 7, block 2 at 11.
            pos = i * 4 + 3;
            LOG_vWarning("ODX: Unable to find Byte Pos for Block %02d, assuming Byte Pos %d", i, pos);
            // The general warning is logged once while ODX__boLayerFallbackTold stays set; the
            // per-block warning is logged every time.
            if (!ODX__boLayerFallbackTold) {
                LOG_vWarning("ODX: No byte position from a layer document: the block versions are compared at "
                             "default byte positions");
                ODX__boLayerFallbackTold = true;
            }
        }
        record.ai32BytePos[i] = pos;
        LOG_vInfo("ODX: Block %02d Version %s BytePos:%02d (%s)", i, record.aacBlockVersion[i], pos,
                  record.aacBlockIdentName[i]);
        ++i;
        // Kept current inside the loop, so a refusal on a later block leaves the count of entries
        // already filled.
        record.u8BlockCount = static_cast<uint8_t>(i);
    }
    record.u8BlockCount = static_cast<uint8_t>(i);
    return true;
}

// Takes the software version from the file name. An FL_ name must give exactly four characters,
// which are copied with their terminator. A DB_ name is accepted with an empty version, and only
// its fields are logged.
bool ODX__boFindVersion(const char* path, char* version) {
    const std::string name = std::filesystem::path(path).filename().string();
    // Extended POSIX syntax; the static patterns are built once, on the first call.
    static const std::regex fl("FL_([0-9A-Za-z]*)_+([0-9A-Za-z]*).*\\..*", std::regex::extended);
    static const std::regex db(
        "DB_([0-9A-Za-z]*)_([0-9A-Za-z]*)_([0-9A-Za-z]*)_([0-9A-Za-z]*)_([0-9A-Za-z]*).*\\..*",
        std::regex::extended);
    std::smatch m;
    if (std::regex_match(name, m, fl)) {
        // Example: "FL_ABC_0042_x.odx" splits into "ABC" and "0042", so the version is "0042";
        // "FL_ABC_42.odx" gives "42" and is refused.
        const std::string v = m[2].str();
        LOG_vDebug_1("ODX: Found Version: '%s' in Filename", v.c_str());
        if (v.size() != 4) {
            LOG_vError("ODX: Incorrect Size %d of Version in FL Filename", static_cast<int>(v.size()));
            return false;
        }
        std::memcpy(version, v.c_str(), 5);
        return true;
    }
    if (std::regex_match(name, m, db)) {
        LOG_vInfo("ODX: DB EcuID  : %s", m[1].str().c_str());
        LOG_vInfo("ODX: DB Address: %s", m[2].str().c_str());
        LOG_vInfo("ODX: DB Product: %s", m[3].str().c_str());
        LOG_vInfo("ODX: DB Version: %s", m[4].str().c_str());
        LOG_vInfo("ODX: DB Name   : %s", m[5].str().c_str());
        version[0] = '\0';
        return true;
    }
    LOG_vError("ODX: Could not Read Version from Filename \"%s\"", path);
    return false;
}

// Opens path and reads its session and memory references, ALFIDs, memory specification, block
// versions and software version. Once the block versions are read, ecuVersion is remembered in
// ODX__psBlockVersion, so the caller's record must outlive the open document. The path is stored
// only when every step succeeds, so ODX_pcGetOdxFilePath gives an empty string after a failure.
bool ODX_boOpenOdxFile(const std::string& path, ODX__tsEcuVer& ecuVersion) {
    // A document still open from an earlier attempt is replaced.
    ODX__vCloseODXDocument(ODX__pstOdxFile);
    ODX__psBlockVersion = nullptr;
    ODX__acOdxFilePath[0] = '\0';
    ODX__boFileIsODXF = false;
    // The VW 80126 version belongs to the document: a file without one must not inherit the
    // version of a file opened before it.
    ODX__enVW80126Version = ODX_VW80126_BELOW_2;

    ODX__pstOdxFile = ODX__pstOpenODXDocument(path.c_str());
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: Cannot open ODX File \"%s\"", path.c_str());
        return false;
    }
    // Checked so that the copy into ODX__acOdxFilePath below keeps its terminator.
    if (path.size() >= ODX_PATH_SIZE) {
        LOG_vError("ODX: Path of ODX File too long (%d characters)", static_cast<int>(path.size()));
        return false;
    }
    LOG_vDebug_1("ODX: Reading REFs from %s", path.c_str());
    if (!ODX__boReadSessionAndMemRef()) return false;
    // Cleared here because the two readers below only set it. The memory specification is read
    // only if the ALFIDs were accepted.
    ODX__boValueRefused = false;
    ODX__vInitAlfid();
    if (!ODX__boValueRefused) ODX__vInitMemSpecVersion();
    if (ODX__boValueRefused) {
        LOG_vError("ODX: %s gives a value that cannot be read: refused", path.c_str());
        return false;
    }
    LOG_vDebug_1("ODX: Reading Block Versions from %s", path.c_str());
    if (!ODX__boReadBlockVersions(ecuVersion)) {
        ODX__psBlockVersion = nullptr;
        return false;
    }
    ODX__psBlockVersion = &ecuVersion;
    if (!ODX__boFindVersion(path.c_str(), ecuVersion.acEcuVersion)) {
        ODX__acOdxFilePath[0] = '\0';
        return false;
    }
    LOG_vInfo("ODX: ECU-Version from ODX-Filename: %s", ecuVersion.acEcuVersion);
    // Decided from the file name alone.
    ODX__boFileIsODXF = ODX__boFindODXF_inFilename(path.c_str());
    std::memcpy(ODX__acOdxFilePath, path.c_str(), path.size() + 1);
    return true;
}

// Only a single match is opened. None or several matches are logged and give false without calling
// ODX_boOpenOdxFile, so the document already open stays as it was.
bool ODX_boOpenOdxFile_ByPattern(const std::string& directory, const std::string& pattern, ODX__tsEcuVer& ecuVersion) {
    OFMAN_vInit();
    const uint16_t found = OFMAN_u16FindFiles(directory, pattern);
    bool ok = false;
    if (found == 0) {
        LOG_vError("ODX: Did not find any files");
    } else if (found == 1) {
        const std::string path = OFMAN_strGetODXFilePath(0);
        ok = ODX_boOpenOdxFile(path, ecuVersion);
        if (ok) LOG_vInfo("ODX: Found \"%s\"", ODX__acOdxFilePath);
    } else {
        LOG_vError("ODX: Found more than one file");
    }
    OFMAN_vDeinit();
    return ok;
}

const char* ODX_pcGetOdxFilePath() { return ODX__acOdxFilePath; }

// Example: with the root at /r/Unpacked, /r/Unpacked/Pkg/a.odx gives "Pkg". /r/Unpacked/a.odx (a
// single part) and /r/other/a.odx (which starts with "..") give an empty name.
std::string ODX_strGetOdxPackage() {
    // Archives unpack into "<unpack root>/<archive name>/": the first folder below the root.
    if (ODX__acOdxFilePath[0] == '\0') return {};
    // Both paths are normalised lexically, without touching the file system, so "a/./b" and "a/b"
    // compare equal.
    const std::filesystem::path file = std::filesystem::path(ODX__acOdxFilePath).lexically_normal();
    const std::filesystem::path inside = file.lexically_relative(PDX__GetRootPath().lexically_normal());
    if (inside.empty() || *inside.begin() == ".." || std::distance(inside.begin(), inside.end()) < 2) return {};
    return inside.begin()->string();
}
