// Session-level facts of the open ODX-F document: memory and session references, ALFIDs,
// specification versions, expected identifications and the SA2 data.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/cnv.h"
#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/odx_values.h"

// Both references are cleared first, and a failure after the first one is found clears it again,
// so afterwards either both hold text or both are empty. The SESSION queries in this file build
// the ID "ECU-MEM-REF.SESSION-SNREF" from them, so this must run before those readers.
bool ODX__boReadSessionAndMemRef() {
    ODX__acEcuMemRef[0] = '\0';
    ODX__acSessionSnref[0] = '\0';
    ODX__Query q;
    q.boRun(ODX__pstOdxFile, "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/ECU-MEM-REF/@ID-REF");
    // pcSingleText demands exactly one node; a query that did not run counts 0 nodes, so it lands
    // here as "not found" too.
    const char* memRef = q.pcSingleText();
    if (memRef == nullptr) {
        LOG_vError("ODX: ECU-MEM-REF not found %s", q.expr());
        return false;
    }
    // A reference longer than the 100-byte buffer is refused and logged by the copy.
    if (!ODX__boCopyText(ODX__acEcuMemRef, sizeof ODX__acEcuMemRef, memRef, "ECU-MEM-REF")) return false;

    // Only the session described for the DOWNLOAD direction is used.
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/SESSION-DESCS/SESSION-DESC[@DIRECTION=\"DOWNLOAD\"]/"
            "SESSION-SNREF/@SHORT-NAME");
    const char* session = q.pcSingleText();
    if (session == nullptr) {
        LOG_vError("ODX: SESSION-SNREF not found %s", q.expr());
        ODX__acEcuMemRef[0] = '\0';
        return false;
    }
    if (!ODX__boCopyText(ODX__acSessionSnref, sizeof ODX__acSessionSnref, session, "SESSION-SNREF")) {
        ODX__acEcuMemRef[0] = '\0';
        return false;
    }
    LOG_vInfo("ODX: Using SESSION-SNREF: %s", ODX__acSessionSnref);
    LOG_vInfo("ODX: Using ECU-MEM-REF:   %s", ODX__acEcuMemRef);
    return true;
}

namespace {

// One entry per service whose ALFID byte is read: where it is stored, its default, the lowest
// size-field length it may give, and the log texts.
struct AlfidSlot {
    uint8_t* value;
    uint8_t defaultValue;
    unsigned minSizeBytes;  // the check-memory routine may go without a size field
    const char* fromOdx;
    const char* fromDefault;
    const char* convertError;
};

}  // namespace

// The defaults are stored before anything is read, so a missing document or a missing FW-SIGNATURE
// leaves them in place. A refusal returns at once: slots read before it keep their document value
// and later ones keep the default.
void ODX__vInitAlfid() {
    ODX__u8AlfidEraseMemory = 0x44;
    ODX__u8AlfidRequestDownload = 0x44;
    ODX__u8AlfidCheckMemory = 0x04;
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: ALFID Error Opening ODX File");
        return;
    }
    const AlfidSlot slots[3] = {
        {&ODX__u8AlfidEraseMemory, 0x44, 1, "ODX: ALFID Erase:            0x%02X (from ODX)",
         "ODX: ALFID Erase:            0x%02X (Default)", "ODX: Init ALFID Erase Memory Convert Error"},
        {&ODX__u8AlfidRequestDownload, 0x44, 1, "ODX: ALFID Request Download: 0x%02X (from ODX)",
         "ODX: ALFID Request Download: 0x%02X (Default)", "ODX: Init ALFID Request Download Convert Error"},
        {&ODX__u8AlfidCheckMemory, 0x04, 0, "ODX: ALFID Check Memory:     0x%02X (from ODX)",
         "ODX: ALFID Check Memory:     0x%02X (Default)", "ODX: Init ALFID Check Memory Convert Error"},
    };
    ODX__Query q;
    // Needs ODX__acEcuMemRef and ODX__acSessionSnref from ODX__boReadSessionAndMemRef.
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION[@ID=\"%s.%s\"]/SECURITYS/SECURITY[SECURITY-METHOD=\"ALFID\"]/"
            "FW-SIGNATURE[@TYPE=\"A_BYTEFIELD\"]",
            ODX__acEcuMemRef, ODX__acSessionSnref);
    // White space around the digits is the writer's layout; inside them it is not. The text
    // holds one pair per service; digits after the third pair are ignored, but a pair cut in
    // half leaves a service without its value.
    const std::string text = ODX_strTrimmed(q.pcText());
    // No element at all means every default is used. Empty text after trimming, or 1, 3 or 5
    // digits, is refused. Six or more digits pass whatever their parity; for example, "4404" gives
    // two pairs, and check memory keeps 0x04.
    if (q.pcText() != nullptr && (text.empty() || (text.size() < 6 && text.size() % 2 != 0))) {
        LOG_vError("ODX: ALFID \"%.60s\" is not 2, 4 or 6 hex digits", q.pcText());
        ODX__boValueRefused = true;
        return;
    }
    if (text.size() > 6) LOG_vInfo("ODX: ALFID \"%.60s\": what follows the third pair is ignored", text.c_str());
    for (int i = 0; i < 3; ++i) {
        const AlfidSlot& s = slots[i];
        // A text of 2 digits sets only erase memory (needs 2); request download would need 4 and
        // check memory 6, so both log their defaults.
        if (text.size() < static_cast<size_t>(2 * (i + 1))) {
            LOG_vInfo(s.fromDefault, s.defaultValue);
            continue;
        }
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        uint32_t v = 0;
        // Both characters are tested as hex digits before the parse, so a pair such as "4 " or
        // "-4" is refused instead of being read.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])) ||
            !ODX_boParseU32(pair, true, &v)) {
            LOG_vError("%s", s.convertError);
            LOG_vError("ODX: ALFID \"%s\" holds a character that is not a hex digit", text.c_str());
            ODX__boValueRefused = true;
            return;
        }
        // Address and size fields of 1 to 4 bytes are what the requests can carry.
        const unsigned sizeBytes = v >> 4, addressBytes = v & 0x0F;
        // High nibble = bytes of the size field, low nibble = bytes of the address field. For
        // example, 0x44 gives 4 and 4; 0x04 gives a size of 0 bytes, which only check memory
        // (minSizeBytes 0) accepts; 0x40 is refused for its 0 address bytes.
        if (addressBytes < 1 || addressBytes > 4 || sizeBytes < s.minSizeBytes || sizeBytes > 4) {
            LOG_vError("ODX: ALFID \"%s\": 0x%02X gives %u address and %u size bytes, which the flasher cannot send",
                       text.c_str(), v, addressBytes, sizeBytes);
            ODX__boValueRefused = true;
            return;
        }
        *s.value = static_cast<uint8_t>(v);
        LOG_vInfo(s.fromOdx, *s.value);
    }
}

// Every matching SD is visited: an empty one is skipped, one with a child element or several
// children is refused, and repeated ones must agree after trimming. " 3.0.0" and "3.0.0" agree,
// while "3.0.0" and "4.0.0" are refused. Only a later SD that is refused leaves *value holding the
// text of an earlier one.
bool ODX__boSessionData(const char* si, std::string* value, bool* refused) {
    *refused = false;
    ODX__Query q;
    // Writers group special data in SDGs nested to any depth.
    q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION[@ID=\"%s.%s\"]/SDGS//SD[@SI=\"%s\"]",
            ODX__acEcuMemRef, ODX__acSessionSnref, si);
    bool found = false;
    for (int i = 0; i < q.iCount(); ++i) {
        const xmlNodePtr sd = q.pstNodeAt(i);
        if (sd == nullptr || sd->children == nullptr) continue;  // empty: gives nothing
        if (sd->children->next != nullptr ||
            (sd->children->type != XML_TEXT_NODE && sd->children->type != XML_CDATA_SECTION_NODE)) {
            LOG_vError("ODX: Session data %s holds more than text, refused", si);
            *refused = true;
            return false;
        }
        const std::string text = ODX_strTrimmed(reinterpret_cast<const char*>(sd->children->content));
        if (found && text != *value) {
            LOG_vError("ODX: Session data %s is given as \"%.40s\" and as \"%.40s\", refused", si, value->c_str(),
                       text.c_str());
            *refused = true;
            return false;
        }
        *value = text;
        found = true;
    }
    return found;
}

// The version is reset to unknown only once a document is open. Session data wins. Only when it is
// absent is the company-data SDG captioned ECU-MEM-SPEC asked, and only for "2.0.0". A session
// value other than 3.0.0 or 4.0.0 (even "2.0.0") stays unknown.
void ODX__vInitMemSpecVersion() {
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: MemSpecVersion Error Opening ODX File");
        return;
    }
    ODX__enEcuMemSpecVersion = ODX_MEMSPEC_UNKNOWN;
    ODX__Query q;
    std::string spec;
    bool refused = false;
    if (ODX__boSessionData("ECU-MEM-SPEC-VERSION", &spec, &refused)) {
        LOG_vDebug_1("ODX: Read ECU-MEM-SPEC-VERSION: >%s<", spec.c_str());
        if (spec == "3.0.0") ODX__enEcuMemSpecVersion = ODX_MEMSPEC_3_0_0;
        else if (spec == "4.0.0") ODX__enEcuMemSpecVersion = ODX_MEMSPEC_4_0_0;
    } else if (refused) {
        ODX__boValueRefused = true;
        return;
    } else {
        q.boRun(ODX__pstOdxFile,
                "//COMPANY-DATAS/COMPANY-DATA/COMPANY-SPECIFIC-INFO/SDGS//SDG/SDG-CAPTION[LONG-NAME=\"ECU-MEM-SPEC\"]/"
                "../SD[@SI=\"VERSION\"]");
        if (const char* text = q.pcText()) {
            LOG_vDebug_1("ODX: Read ECU-MEM-SPEC-VERSION: >%s<", text);
            if (ODX_strTrimmed(text) == "2.0.0") ODX__enEcuMemSpecVersion = ODX_MEMSPEC_2_0_0;
        }
    }
    switch (ODX__enEcuMemSpecVersion) {
        case ODX_MEMSPEC_2_0_0: LOG_vInfo("ODX: ECU-MEM-SPEC-VERSION: 2.0.0"); break;
        case ODX_MEMSPEC_3_0_0: LOG_vInfo("ODX: ECU-MEM-SPEC-VERSION: 3.0.0"); break;
        case ODX_MEMSPEC_4_0_0: LOG_vInfo("ODX: ECU-MEM-SPEC-VERSION: 4.0.0"); break;
        case ODX_MEMSPEC_UNKNOWN: LOG_vInfo("ODX: ECU-MEM-SPEC-VERSION: Unknown"); break;
        default: LOG_vInfo("ODX: ECU-MEM-SPEC-VERSION: ERROR"); break;
    }

    std::string version;
    // refused is reset by ODX__boSessionData itself. When VW80126-VERSION is absent,
    // ODX__enVW80126Version is left as it was.
    if (!ODX__boSessionData("VW80126-VERSION", &version, &refused)) {
        if (refused) {
            ODX__boValueRefused = true;
            return;
        }
        LOG_vInfo("ODX: Could not find VW80126-VERSION");
        return;
    }
    const char* text = version.c_str();
    LOG_vDebug_1("ODX: VW80126-VERSION: >%s<", text);
    // The major number: the text up to the first full stop, as a decimal integer.
    const std::string major(text, std::strcspn(text, "."));
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(major.c_str(), &end, 10);
    if (major.empty() || *end != '\0' || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        LOG_vError("ODX: VW80126-VERSION >%s< is not a version number", text);
        ODX__enVW80126Version = ODX_VW80126_BELOW_2;
        return;
    }
    if (value >= 2) {
        ODX__enVW80126Version = ODX_VW80126_2_OR_HIGHER;
        LOG_vInfo("ODX: VW80126-VERSION: 2.0.0 or higher (%d)", static_cast<int>(value));
    } else {
        ODX__enVW80126Version = ODX_VW80126_BELOW_2;
        LOG_vInfo("ODX: VW80126-VERSION: Unknown (%d)", static_cast<int>(value));
    }
}

// Idents are gathered from every session, without the session ID filter. count is set, capped at
// 255, before the limit check, so a false return for too many still leaves count at the number
// found. A SHORT-NAME without text becomes an empty name.
bool ODX_boGetExpectedIdents(ODX__tstExpectedIdents* idents) {
    LOG_vInfo("Looking for Expected Idents");
    idents->count = 0;
    ODX__Query q;
    q.boRun(ODX__pstOdxFile, "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION/EXPECTED-IDENTS/EXPECTED-IDENT/SHORT-NAME");
    const int n = q.iCount();
    if (n == 0) {
        LOG_vInfo("No Expected Idents found");
        return true;
    }
    idents->count = static_cast<uint8_t>(n > 255 ? 255 : n);
    LOG_vInfo("Number of expected idents: %d", n);
    if (n > ODX_MAX_EXPECTED_IDENTS) {
        LOG_vInfo("Found more Expected Idents than we can handle");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const char* name = q.pcTextAt(i);
        if (name == nullptr) name = "";
        // A name too long for its slot ends the read with false; the names copied before it stay.
        if (!ODX__boCopyText(idents->names[i], sizeof idents->names[i], name, "Expected ident name")) return false;
        LOG_vInfo("Expected Ident %d: %s", i + 1, idents->names[i]);
    }
    return true;
}

// The IDENT-VALUE must equal value exactly, with white space counting; any number of matches from
// 1 up is a hit.
bool ODX_boCheckExpectedIdent(const char* name, const char* value) {
    ODX__Query q;
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION/EXPECTED-IDENTS/EXPECTED-IDENT[@ID=\"%s.%s.%s\"]/IDENT-VALUES/"
            "IDENT-VALUE[text()=\"%s\"]",
            ODX__acEcuMemRef, ODX__acSessionSnref, name, value);
    if (q.iCount() >= 1) {
        LOG_vInfo("ODX: Expected Ident: \"%s\" Found \"%s\"", name, value);
        return true;
    }
    LOG_vError("ODX: Expected Ident: \"%s\" not found \"%s\"", name, value);
    return false;
}

// Frees the byte buffer before the record that points to it, and with no key it only resets the
// pointer.
void ODX__vFreeSA2Key() {
    if (ODX__pstSA2Key != nullptr) {
        std::free(ODX__pstSA2Key->bytes);
        std::free(ODX__pstSA2Key);
    }
    ODX__pstSA2Key = nullptr;
}

// The old key is freed before anything is read, so a failure leaves no key at all, not the
// previous one.
bool ODX__boBuildSA2Key() {
    if (ODX__pstOdxFile == nullptr) {
        LOG_vError("ODX: Build SA2 Document is NULL");
        return false;
    }
    ODX__vFreeSA2Key();
    ODX__Query q;
    q.boRun(ODX__pstOdxFile,
            "//ECU-MEMS/ECU-MEM/MEM/SESSIONS/SESSION[@ID=\"%s.%s\"]/SECURITYS/SECURITY[SECURITY-METHOD=\"SA2\"]/"
            "FW-SIGNATURE[@TYPE=\"A_BYTEFIELD\"]",
            ODX__acEcuMemRef, ODX__acSessionSnref);
    const char* text = q.pcText();
    if (text == nullptr) {
        LOG_vError("ODX: SA2 Key not found");
        return false;
    }
    bool complete = false;
    // complete is false when the text does not consist of whole hex bytes; such a key is refused
    // before any memory is taken.
    const uint32_t needed = static_cast<uint32_t>(ODX_szHexBytes(text, &complete));
    if (!complete) {
        LOG_vError("ODX: SA2 Key is not whole hex bytes: %.60s", text);
        return false;
    }
    if (needed > ODX_SA2_BUFFER_SIZE) {
        LOG_vError("ODX: SA2 Key of %u Bytes is longer than %u Bytes", needed, ODX_SA2_BUFFER_SIZE);
        return false;
    }
    auto* key = static_cast<ODX_tstSA2KeyParam*>(std::malloc(sizeof(ODX_tstSA2KeyParam)));
    if (key == nullptr) {
        LOG_vError("ODX: SA2 Param: Out of memory to allocate %d Bytes", static_cast<int>(sizeof(ODX_tstSA2KeyParam)));
        return false;
    }
    // The buffer is always the full ODX_SA2_BUFFER_SIZE, whatever needed is; the check above keeps
    // the conversion within it.
    key->bytes = static_cast<uint8_t*>(std::malloc(ODX_SA2_BUFFER_SIZE));
    if (key->bytes == nullptr) {
        LOG_vError("ODX: SA2 Key: Out of memory to allocate 4096 Bytes");
        std::free(key);
        return false;
    }
    key->length = CNV_u32HexStrToByteArray(text, key->bytes);
    // A text that converts to no bytes is refused, and both allocations are released.
    if (key->length == 0) {
        std::free(key->bytes);
        std::free(key);
        LOG_vError("ODX: SA2 Key Length is 0");
        return false;
    }
    ODX__pstSA2Key = key;
    return true;
}

// Hands out the module's own buffer, not a copy: it stays valid only until ODX__vFreeSA2Key or the
// next ODX__boBuildSA2Key. Without a key, *key is left untouched.
bool ODX_boGetSA2Key(ODX_tstSA2KeyParam* key) {
    if (ODX__pstSA2Key == nullptr) return false;
    key->length = ODX__pstSA2Key->length;
    key->bytes = ODX__pstSA2Key->bytes;
    return true;
}
