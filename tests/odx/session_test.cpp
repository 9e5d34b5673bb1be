// Session-level facts of an ODX-F document: references, ALFIDs, specification versions,
// expected identifications and SA2 data.
#include <gtest/gtest.h>

#include "odx/odx_internal.h"
#include "odx/odx_test_support.h"

using namespace odxtest;

namespace {

// The fixture's ALFID text: pairs 14, 44 and 24 give erase, download and check, as the first test
// expects. This string and the others below must appear verbatim in the fixture for the
// replacements to take effect.
const std::string kAlfid = "<FW-SIGNATURE TYPE=\"A_BYTEFIELD\">144424</FW-SIGNATURE>";
const std::string kMemSpec = "<SD SI=\"ECU-MEM-SPEC-VERSION\">3.0.0</SD>";
const std::string kVw = "<SD SI=\"VW80126-VERSION\">2.1</SD>";
// Spaces between hex digits are skipped, so this text gives the bytes 81 01 4C.
const std::string kSa2 = "<FW-SIGNATURE TYPE=\"A_BYTEFIELD\">8101 4C</FW-SIGNATURE>";

// Inserts company data right after the cluster's short name, with an ECU-MEM-SPEC group whose
// VERSION value is the given text, giving a second place to find the memory spec version.
std::string withCompanyData(std::string doc, const std::string& version) {
    return replaceOnce(doc, "<SHORT-NAME>FL_Cluster</SHORT-NAME>",
                       "<SHORT-NAME>FL_Cluster</SHORT-NAME><COMPANY-DATAS><COMPANY-DATA ID=\"CD\">"
                       "<COMPANY-SPECIFIC-INFO><SDGS><SDG><SDG-CAPTION ID=\"C1\"><LONG-NAME>ECU-MEM-SPEC</LONG-NAME>"
                       "</SDG-CAPTION><SD SI=\"VERSION\">" +
                           version + "</SD></SDG></SDGS></COMPANY-SPECIFIC-INFO></COMPANY-DATA></COMPANY-DATAS>");
}

using SessionTest = OdxTest;

}  // namespace

TEST_F(SessionTest, ReadsReferencesAlfidsAndVersionsOfTheReferenceDocument) {
    ASSERT_TRUE(open(fixture("flash_session.odx-f")));
    EXPECT_STREQ(ODX__acEcuMemRef, "EM_Cluster");
    EXPECT_STREQ(ODX__acSessionSnref, "Session_Flash");
    EXPECT_TRUE(log.has("ODX: Using SESSION-SNREF: Session_Flash"));
    EXPECT_TRUE(log.has("ODX: Using ECU-MEM-REF:   EM_Cluster"));
    EXPECT_EQ(ODX__u8AlfidEraseMemory, 0x14);
    EXPECT_EQ(ODX__u8AlfidRequestDownload, 0x44);
    EXPECT_EQ(ODX__u8AlfidCheckMemory, 0x24);
    EXPECT_TRUE(log.has("ODX: ALFID Check Memory:     0x24 (from ODX)"));
    EXPECT_EQ(ODX__enEcuMemSpecVersion, ODX_MEMSPEC_3_0_0);
    EXPECT_TRUE(log.has("ODX: ECU-MEM-SPEC-VERSION: 3.0.0"));
    EXPECT_EQ(ODX__enVW80126Version, ODX_VW80126_2_OR_HIGHER);
    EXPECT_TRUE(log.has("ODX: VW80126-VERSION: 2.0.0 or higher (2)"));
    EXPECT_TRUE(ODX__boFileIsODXF);
}

// Copying the first connector, from its start tag up to the closing tag of the list, yields two
// connectors; the ambiguous reference fails the open and is logged as not found.
TEST_F(SessionTest, AmbiguousConnectorOrDownloadSessionFailsTheOpen) {
    const std::string doc = fixture("flash_session.odx-f");
    const std::string connector = doc.substr(doc.find("<ECU-MEM-CONNECTOR ID"),
                                             doc.find("</ECU-MEM-CONNECTORS>") - doc.find("<ECU-MEM-CONNECTOR ID"));
    EXPECT_FALSE(open(replaceOnce(doc, "</ECU-MEM-CONNECTORS>", connector + "</ECU-MEM-CONNECTORS>")));
    EXPECT_TRUE(log.has("ODX: ECU-MEM-REF not found //ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/ECU-MEM-REF/@ID-REF"));

    // A second DOWNLOAD session description makes the session reference ambiguous in the same way.
    const std::string desc =
        "<SESSION-DESC DIRECTION=\"DOWNLOAD\"><SHORT-NAME>X</SHORT-NAME><SESSION-SNREF SHORT-NAME=\"Other\"/>"
        "</SESSION-DESC>";
    EXPECT_FALSE(open(replaceOnce(doc, "</SESSION-DESCS>", desc + "</SESSION-DESCS>")));
    EXPECT_TRUE(log.has("ODX: SESSION-SNREF not found //ECU-MEM-CONNECTORS/ECU-MEM-CONNECTOR/SESSION-DESCS/"
                        "SESSION-DESC[@DIRECTION=\"DOWNLOAD\"]/SESSION-SNREF/@SHORT-NAME"));
}

TEST_F(SessionTest, OverlongReferenceIsRefused) {
    const std::string doc = fixture("flash_session.odx-f");
    // A 100-character reference is refused outright and the stored reference stays empty rather
    // than holding a truncated copy.
    const std::string longRef(100, 'R');
    std::string changed = replaceOnce(doc, "<ECU-MEM-REF ID-REF=\"EM_Cluster\"/>", "<ECU-MEM-REF ID-REF=\"" + longRef + "\"/>");
    EXPECT_FALSE(open(changed));
    EXPECT_EQ(ODX__acEcuMemRef[0], '\0');
}

// Pairs are taken in order erase, download, check; missing pairs keep the defaults 0x44 download
// and 0x04 check, so "11" gives 0x11, 0x44, 0x04. The refusals show the low nibble counts address
// bytes and the high nibble size bytes (0x50: 0 address, 5 size). 0x04 is refused as a download
// ALFID in "4404" but taken as a check ALFID in " 444404".
TEST_F(SessionTest, AlfidTextGivesOnePairPerService) {
    struct Case {
        const char* text;  // nullptr: no ALFID security
        bool opens;        // false: the document is refused, no default stands in
        uint8_t erase, download, check;
        const char* line;
    } cases[] = {
        {"11", true, 0x11, 0x44, 0x04, "ODX: ALFID Request Download: 0x44 (Default)"},
        {"112233", true, 0x11, 0x22, 0x33, "ODX: ALFID Check Memory:     0x33 (from ODX)"},
        {"\n      442414\n    ", true, 0x44, 0x24, 0x14, "ODX: ALFID Check Memory:     0x14 (from ODX)"},
        {" 444404", true, 0x44, 0x44, 0x04, "ODX: ALFID Check Memory:     0x04 (from ODX)"},
        {nullptr, true, 0x44, 0x44, 0x04, "ODX: ALFID Check Memory:     0x04 (Default)"},
        // Digits after the third pair are ignored, white space around the text still trimmed.
        {"1122334455", true, 0x11, 0x22, 0x33, "ODX: ALFID \"1122334455\": what follows the third pair is ignored"},
        {" 1122334455 ", true, 0x11, 0x22, 0x33, "ODX: ALFID Check Memory:     0x33 (from ODX)"},
        {"11223", false, 0, 0, 0, "ODX: ALFID \"11223\" is not 2, 4 or 6 hex digits"},
        {"1", false, 0, 0, 0, "ODX: ALFID \"1\" is not 2, 4 or 6 hex digits"},
        {"44 4444", false, 0, 0, 0, "ODX: Init ALFID Request Download Convert Error"},
        {"ZZ2233", false, 0, 0, 0, "ODX: Init ALFID Erase Memory Convert Error"},
        {"FF4444", false, 0, 0, 0, "ODX: ALFID \"FF4444\": 0xFF gives 15 address and 15 size bytes, which the flasher cannot send"},
        {"4404", false, 0, 0, 0, "ODX: ALFID \"4404\": 0x04 gives 4 address and 0 size bytes, which the flasher cannot send"},
        {"444450", false, 0, 0, 0, "ODX: ALFID \"444450\": 0x50 gives 0 address and 5 size bytes, which the flasher cannot send"},
    };
    const std::string doc = fixture("flash_session.odx-f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "none");
        log.clear();
        // With no text, the security method is renamed to NOALFID, so the document has no ALFID
        // security and all three defaults apply.
        const std::string changed =
            c.text ? replaceOnce(doc, kAlfid, std::string("<FW-SIGNATURE TYPE=\"A_BYTEFIELD\">") + c.text + "</FW-SIGNATURE>")
                   : replaceOnce(doc, "SECURITY-METHOD TYPE=\"A_ASCIISTRING\">ALFID<", "SECURITY-METHOD TYPE=\"A_ASCIISTRING\">NOALFID<");
        if (!c.opens) {
            EXPECT_FALSE(open(changed));
            // The whole log is printed on failure to show which refusal was logged instead.
            EXPECT_TRUE(log.has(c.line)) << log.text();
            continue;
        }
        ASSERT_TRUE(open(changed));
        EXPECT_EQ(ODX__u8AlfidEraseMemory, c.erase);
        EXPECT_EQ(ODX__u8AlfidRequestDownload, c.download);
        EXPECT_EQ(ODX__u8AlfidCheckMemory, c.check);
        EXPECT_TRUE(log.has(c.line));
    }
}

// The session value wins over company data (3.0.0 and 2.0.0 give 3.0.0). The session accepts only
// 3.0.0 and 4.0.0, company data only 2.0.0; an unknown session value such as 5.0.0 does not fall
// back to company data.
TEST_F(SessionTest, EcuMemSpecVersionFromSessionOrCompanyData) {
    struct Case {
        const char* session;  // nullptr: no session value
        const char* company;  // nullptr: no company data
        ODX__tenEcuMemSpecVersion expected;
        const char* line;
    } cases[] = {
        {"3.0.0", "2.0.0", ODX_MEMSPEC_3_0_0, "ODX: ECU-MEM-SPEC-VERSION: 3.0.0"},
        {"4.0.0", nullptr, ODX_MEMSPEC_4_0_0, "ODX: ECU-MEM-SPEC-VERSION: 4.0.0"},
        {nullptr, "2.0.0", ODX_MEMSPEC_2_0_0, "ODX: ECU-MEM-SPEC-VERSION: 2.0.0"},
        {"5.0.0", "2.0.0", ODX_MEMSPEC_UNKNOWN, "ODX: ECU-MEM-SPEC-VERSION: Unknown"},
        {"2.0.0", nullptr, ODX_MEMSPEC_UNKNOWN, "ODX: ECU-MEM-SPEC-VERSION: Unknown"},
        {nullptr, "3.0.0", ODX_MEMSPEC_UNKNOWN, "ODX: ECU-MEM-SPEC-VERSION: Unknown"},
    };
    const std::string doc = fixture("flash_session.odx-f");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session ? c.session : "-") + "/" + (c.company ? c.company : "-"));
        log.clear();
        std::string changed = replaceOnce(
            doc, kMemSpec, c.session ? std::string("<SD SI=\"ECU-MEM-SPEC-VERSION\">") + c.session + "</SD>" : "");
        if (c.company) changed = withCompanyData(changed, c.company);
        // Version 2.0.0 counts only DATA blocks; these blocks are FLASH_DATA, so no block versions.
        open(changed);
        // The result of the open is not checked; only the version and its log line matter here.
        EXPECT_EQ(ODX__enEcuMemSpecVersion, c.expected);
        EXPECT_TRUE(log.has(c.line));
    }
}

// Only the number before the first dot is compared with 2: "1.9.9" gives 1 and "10" gives 10. A
// major number too large to read is refused as not a version number; the document still opens with
// the lower version.
TEST_F(SessionTest, Vw80126VersionTakesTheMajorNumber) {
    struct Case {
        const char* text;  // nullptr: no value
        ODX_tenVW80126Version expected;
        const char* line;
    } cases[] = {
        {"2.1", ODX_VW80126_2_OR_HIGHER, "ODX: VW80126-VERSION: 2.0.0 or higher (2)"},
        // A file without a value does not inherit the version of the file opened before it.
        {nullptr, ODX_VW80126_BELOW_2, "ODX: Could not find VW80126-VERSION"},
        {"1.9.9", ODX_VW80126_BELOW_2, "ODX: VW80126-VERSION: Unknown (1)"},
        {"10", ODX_VW80126_2_OR_HIGHER, "ODX: VW80126-VERSION: 2.0.0 or higher (10)"},
        {"x.1", ODX_VW80126_BELOW_2, "ODX: VW80126-VERSION >x.1< is not a version number"},
        {"99999999999999999999", ODX_VW80126_BELOW_2,
         "ODX: VW80126-VERSION >99999999999999999999< is not a version number"},
    };
    const std::string doc = fixture("flash_session.odx-f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "none");
        log.clear();
        ASSERT_TRUE(open(replaceOnce(doc, kVw, c.text ? std::string("<SD SI=\"VW80126-VERSION\">") + c.text + "</SD>" : "")));
        EXPECT_EQ(ODX__enVW80126Version, c.expected);
        EXPECT_TRUE(log.has(c.line));
    }
}

// Session data is found in nested groups and trimmed; a value repeated unchanged is accepted, two
// different values or markup inside the value refuse the whole document.
TEST_F(SessionTest, SessionDataInNestedGroupsOrRefused) {
    const std::string vw = "<SD SI=\"VW80126-VERSION\">";
    struct Case {
        const char* name;
        std::string sd;  // in place of the session's VW80126-VERSION
        bool opens;
        const char* line;
    } cases[] = {
        {"nested group", "<SDG><SDG-CAPTION ID=\"C1\"><SHORT-NAME>C1</SHORT-NAME></SDG-CAPTION><SDG>" + vw +
                             "2.1</SD></SDG></SDG>",
         true, "ODX: VW80126-VERSION: 2.0.0 or higher (2)"},
        {"white space around", vw + "\n  2.1\n</SD>", true, "ODX: VW80126-VERSION: 2.0.0 or higher (2)"},
        {"same value twice", vw + "2.1</SD><SDG>" + vw + "2.1</SD></SDG>", true, "ODX: VW80126-VERSION: 2.0.0 or higher (2)"},
        {"two values", vw + "2.1</SD><SDG>" + vw + "1.0</SD></SDG>", false,
         "ODX: Session data VW80126-VERSION is given as \"2.1\" and as \"1.0\", refused"},
        {"markup", vw + "<B>2.1</B></SD>", false, "ODX: Session data VW80126-VERSION holds more than text, refused"},
    };
    const std::string doc = fixture("flash_session.odx-f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(open(replaceOnce(doc, kVw, c.sd)), c.opens);
        EXPECT_TRUE(log.has(c.line)) << log.text();
    }
}

TEST_F(SessionTest, ExpectedIdentsUpToTen) {
    const std::string doc = fixture("flash_session.odx-f");
    ASSERT_TRUE(open(doc));
    ODX__tstExpectedIdents idents{};
    // The reference document lists two expected identifications.
    EXPECT_TRUE(ODX_boGetExpectedIdents(&idents));
    ASSERT_EQ(idents.count, 2);
    EXPECT_STREQ(idents.names[0], "HW_Number");
    EXPECT_STREQ(idents.names[1], "HW_Version");
    EXPECT_TRUE(log.has("Expected Ident 2: HW_Version"));

    // The value must match character for character, blanks included.
    EXPECT_TRUE(ODX_boCheckExpectedIdent("HW_Number", "5G0920320  "));
    EXPECT_TRUE(log.has("ODX: Expected Ident: \"HW_Number\" Found \"5G0920320  \""));
    // The same value without its trailing blanks does not match.
    EXPECT_FALSE(ODX_boCheckExpectedIdent("HW_Number", "5G0920320"));
    EXPECT_TRUE(log.has("ODX: Expected Ident: \"HW_Number\" not found \"5G0920320\""));

    for (int total : {10, 11}) {
        SCOPED_TRACE(total);
        std::string extra;
        // Numbering starts at 3 because the fixture already holds two identifications.
        for (int i = 3; i <= total; ++i) {
            extra += "<EXPECTED-IDENT ID=\"EM_Cluster.Session_Flash.X" + std::to_string(i) + "\"><SHORT-NAME>X" +
                     std::to_string(i) + "</SHORT-NAME></EXPECTED-IDENT>";
        }
        ASSERT_TRUE(open(replaceOnce(doc, "</EXPECTED-IDENTS>", extra + "</EXPECTED-IDENTS>")));
        // Ten are accepted; with eleven the getter fails, yet count still reports 11.
        EXPECT_EQ(ODX_boGetExpectedIdents(&idents), total == 10);
        EXPECT_EQ(idents.count, total);
        if (total == 10) {
            EXPECT_STREQ(idents.names[9], "X10");
        } else {
            EXPECT_TRUE(log.has("Found more Expected Idents than we can handle"));
        }
    }

    // A 1024-character name still opens but makes the getter fail.
    ASSERT_TRUE(open(replaceOnce(doc, "<SHORT-NAME>HW_Version</SHORT-NAME>",
                                 "<SHORT-NAME>" + std::string(1024, 'N') + "</SHORT-NAME>")));
    EXPECT_FALSE(ODX_boGetExpectedIdents(&idents));
}

// Spaces are skipped and the digits must form whole bytes: "0A0" and blanks-only text are refused.
// 8192 hex digits make 4096 bytes, the largest key accepted; 8194 make 4097 and are refused.
TEST_F(SessionTest, Sa2DataFromTheSession) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {"8101 4C", true, {0x81, 0x01, 0x4C}, nullptr},
        {"0A 0B", true, {0x0A, 0x0B}, nullptr},
        {"   ", false, {}, "ODX: SA2 Key is not whole hex bytes:    "},
        {"0A0", false, {}, "ODX: SA2 Key is not whole hex bytes: 0A0"},
        {"0A 0G", false, {}, "ODX: SA2 Key is not whole hex bytes: 0A 0G"},
        {std::string(8192, 'F'), true, std::vector<uint8_t>(4096, 0xFF), nullptr},
        {std::string(8194, 'F'), false, {}, "ODX: SA2 Key of 4097 Bytes is longer than 4096 Bytes"},
    };
    const std::string doc = fixture("flash_session.odx-f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        log.clear();
        // A bad SA2 key fails the whole preparation, not just the key read.
        const bool ok = prepare(replaceOnce(doc, kSa2, "<FW-SIGNATURE TYPE=\"A_BYTEFIELD\">" + c.text + "</FW-SIGNATURE>"));
        EXPECT_EQ(ok, c.ok);
        ODX_tstSA2KeyParam key{};
        ASSERT_EQ(ODX_boGetSA2Key(&key), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(key.bytes, key.bytes + key.length), c.bytes);
        }
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
            // Each refusal is also followed by the general failure line.
            EXPECT_TRUE(log.has("ODX: Can not build SA2Key"));
        }
        // Deinit and init between cases reset the state, so no case sees the key of the one
        // before.
        ODX_vDeinit();
        ODX_vInit();
    }
    // After the last reset nothing is open, so preparing fails.
    EXPECT_FALSE(ODX_boPrepareOdxCommandList());
    EXPECT_TRUE(log.has("ODX: No Open ODX"));
}
