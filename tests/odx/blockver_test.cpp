// Block versions with byte positions from the layer files, software version from the file
// name, and opening a file by pattern.
#include <gtest/gtest.h>

#include "odx/odx_internal.h"
#include "odx/odx_test_support.h"

using namespace odxtest;

namespace {

using BlockVersionTest = OdxTest;

// The App block's version element exactly as the fixture writes it; replaceOnce matches this text,
// so the faulty-version cases below depend on it staying in step with the fixture.
const std::string kAppVersion = "<IDENT-VALUE TYPE=\"A_ASCIISTRING\">0221</IDENT-VALUE>";

}  // namespace

TEST_F(BlockVersionTest, BlocksWithVersionsAndBytePositions) {
    ASSERT_TRUE(open(fixture("flash_session.odx-f")));
    // The driver block carries no block version: App is block 0, Param block 1.
    ASSERT_EQ(rec.u8BlockCount, 2);
    EXPECT_STREQ(rec.aacBlockVersion[0], "0221");
    EXPECT_STREQ(rec.aacBlockIdentName[0], "OI_VWLogicSoftwBlockVersi_App");
    // The App block's byte position comes from the layer file's BYTE-POSITION, 11, and is logged
    // with the data block's name.
    EXPECT_EQ(rec.ai32BytePos[0], 11);
    EXPECT_TRUE(log.has("ODX: Datablock:Param_VWLogicSoftwBlockVersi_App Byte Pos from Layer:11"));
    EXPECT_TRUE(log.has("ODX: Block 00 Version 0221 BytePos:11 (OI_VWLogicSoftwBlockVersi_App)"));
    EXPECT_STREQ(rec.aacBlockVersion[1], "0007");
    EXPECT_EQ(rec.ai32BytePos[1], 7);  // not in the layer: 1 * 4 + 3
    EXPECT_TRUE(log.has("ODX: Unable to find Byte Pos for Block 01, assuming Byte Pos 7"));
    EXPECT_TRUE(log.has("ODX: Shortname OI_VWLogicSoftwBlockVersi_Param has no OUT-PARAM-IF-SNREF"));
    EXPECT_STREQ(rec.acEcuVersion, "0221");
    EXPECT_TRUE(log.has("ODX: ECU-Version from ODX-Filename: 0221"));
    // A successful open leaves the block-version pointer at the record it filled and keeps the
    // path of the opened file.
    EXPECT_EQ(ODX__psBlockVersion, &rec);
    EXPECT_EQ(std::string(ODX__acOdxFilePath), (packageDir() / kOdxName).string());
}

TEST_F(BlockVersionTest, MemSpec200CountsOnlyDataBlocks) {
    // The fixture's 3.0.0 memory-spec SD is removed and an ECU-MEM-SPEC group of version 2.0.0 is
    // added under FL_Cluster; under 2.0.0 only DATA blocks count, so the FLASH_DATA blocks give no
    // block versions.
    std::string doc = replaceOnce(fixture("flash_session.odx-f"), "<SD SI=\"ECU-MEM-SPEC-VERSION\">3.0.0</SD>", "");
    doc = replaceOnce(doc, "<SHORT-NAME>FL_Cluster</SHORT-NAME>",
                      "<SHORT-NAME>FL_Cluster</SHORT-NAME><COMPANY-DATAS><COMPANY-DATA ID=\"CD\"><COMPANY-SPECIFIC-INFO>"
                      "<SDGS><SDG><SDG-CAPTION ID=\"C\"><LONG-NAME>ECU-MEM-SPEC</LONG-NAME></SDG-CAPTION>"
                      "<SD SI=\"VERSION\">2.0.0</SD></SDG></SDGS></COMPANY-SPECIFIC-INFO></COMPANY-DATA></COMPANY-DATAS>");
    ASSERT_TRUE(open(doc));
    EXPECT_EQ(rec.u8BlockCount, 0);
    EXPECT_TRUE(log.has("ODX: Datablock ID-REF: DB_App is of type: FLASH_DATA"));

    // Retyping DB_App as DATA makes exactly that one block count.
    ASSERT_TRUE(open(replaceOnce(doc, "ID=\"DB_App\" TYPE=\"FLASH_DATA\"", "ID=\"DB_App\" TYPE=\"DATA\"")));
    ASSERT_EQ(rec.u8BlockCount, 1);
    EXPECT_STREQ(rec.aacBlockIdentName[0], "OI_VWLogicSoftwBlockVersi_App");
}

TEST_F(BlockVersionTest, LayerLookupFailuresFallBackToTheDefaultPosition) {
    const std::string doc = fixture("flash_session.odx-f");
    struct Case {
        const char* name;
        std::string layer;       // layer file text written beside the standard one ("" none)
        bool removeStandard;     // no standard layer file
        const char* line;
    } cases[] = {
        {"no layer file", "", true, "ODX: Did not find any files"},
        {"two layer files", fixture("layer_cluster.odx"), false, "ODX: Found more than one file"},
        {"broken layer file", "<ODX>", true, nullptr},
        {"byte position not a number",
         replaceOnce(fixture("layer_cluster.odx"), "<BYTE-POSITION>11</BYTE-POSITION>", "<BYTE-POSITION>1x</BYTE-POSITION>"),
         true, "ODX: BYTE-POSITION >1x< is not a decimal number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is its own run, so the once-per-run fallback message below is counted from
        // here.
        ODX_vInit();  // a new run
        log.clear();
        // The files are rewritten for every case, since a case may delete the standard layer file
        // or add a second one.
        writeFile(packageDir() / kOdxName, doc);
        writeFile(root() / "layers" / "EV_ClusterUDS_001.odx", fixture("layer_cluster.odx"));
        if (c.removeStandard) fs::remove(root() / "layers" / "EV_ClusterUDS_001.odx");
        // The extra layer file lies in another folder under the same root and has a capital .ODX
        // ending, yet the two-files case shows it is still found.
        if (!c.layer.empty()) writeFile(root() / "other" / "EV_ClusterUDS_002.ODX", c.layer);
        ASSERT_TRUE(ODX_boOpenOdxFile((packageDir() / kOdxName).string(), rec));
        // Every case falls back to the default for block 0, 0 * 4 + 3 = 3, just as block 1 falls
        // back to 1 * 4 + 3 above.
        EXPECT_EQ(rec.ai32BytePos[0], 3);
        EXPECT_TRUE(log.has("ODX: Unable to find Byte Pos for Block 00, assuming Byte Pos 3"));
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
        // Once per run, however many blocks fall back.
        EXPECT_EQ(log.lines("ODX: No byte position from a layer document: the block versions are compared at default "
                            "byte positions").size(),
                  1u);
        // Without this, one case's second layer file would remain for the next case.
        fs::remove_all(root() / "other");
    }

    // A layer document named as general ODX tools name it is found like .odx.
    ODX_vInit();
    log.clear();
    fs::remove(root() / "layers" / "EV_ClusterUDS_001.odx");
    writeFile(root() / "layers" / "EV_ClusterUDS_001.odx-d", fixture("layer_cluster.odx"));
    ASSERT_TRUE(ODX_boOpenOdxFile((packageDir() / kOdxName).string(), rec));
    EXPECT_TRUE(log.has("ODX: Datablock:Param_VWLogicSoftwBlockVersi_App Byte Pos from Layer:11")) << log.text();
    EXPECT_EQ(rec.ai32BytePos[0], 11);

    // Both beside each other: the .odx is read, the .odx-d not looked for.
    ODX_vInit();
    log.clear();
    // The .odx says 11 and the .odx-d says 99, so a result of 11 shows which file was read.
    writeFile(root() / "layers" / "EV_ClusterUDS_001.odx", fixture("layer_cluster.odx"));
    writeFile(root() / "layers" / "EV_ClusterUDS_001.odx-d",
              replaceOnce(fixture("layer_cluster.odx"), "<BYTE-POSITION>11</BYTE-POSITION>", "<BYTE-POSITION>99</BYTE-POSITION>"));
    ASSERT_TRUE(ODX_boOpenOdxFile((packageDir() / kOdxName).string(), rec));
    EXPECT_EQ(rec.ai32BytePos[0], 11) << log.text();
    EXPECT_FALSE(log.has("ODX: Found more than one file"));
}

TEST_F(BlockVersionTest, FaultyBlockVersionsFailTheOpen) {
    const std::string doc = fixture("flash_session.odx-f");
    std::string refs;
    // 65 references to DB_Param, one past the limit of 64 that the log line below names.
    for (int i = 0; i < 65; ++i) refs += "<DATABLOCK-REF ID-REF=\"DB_Param\"/>";
    struct Case {
        const char* name;
        std::string doc;
        const char* line;
    } cases[] = {
        {"two versions", replaceOnce(doc, kAppVersion, kAppVersion + kAppVersion),
         "ODX: Datablock ID-REF: DB_App has more than 1 IDENT-VALUE for OI_VWLogicSoftwBlockVersi"},
        {"version of 5 characters",
         replaceOnce(doc, kAppVersion, "<IDENT-VALUE TYPE=\"A_ASCIISTRING\">02210</IDENT-VALUE>"),
         "ODX: Datablock ID-REF: DB_App has block version \"02210\", not 4 characters: refused"},
        {"empty version", replaceOnce(doc, kAppVersion, "<IDENT-VALUE TYPE=\"A_ASCIISTRING\"></IDENT-VALUE>"),
         "ODX: Datablock ID-REF: DB_App has block version \"\", not 4 characters: refused"},
        {"version of 3 characters", replaceOnce(doc, kAppVersion, "<IDENT-VALUE TYPE=\"A_ASCIISTRING\">022</IDENT-VALUE>"),
         "ODX: Datablock ID-REF: DB_App has block version \"022\", not 4 characters: refused"},
        {"65 blocks", replaceOnce(doc, "<DATABLOCK-REF ID-REF=\"DB_Param\"/>", refs),
         "ODX: More than 64 blocks with a block version, Datablock ID-REF: DB_Param"},
        {"reference without ID", replaceOnce(doc, "<DATABLOCK-REF ID-REF=\"DB_Param\"/>", "<DATABLOCK-REF/>"),
         "ODX: Datablock 2 has no ID-REF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(open(c.doc));
        // A refused open leaves no block-version pointer behind, and the count stays within 64
        // even when the 65th block is rejected.
        EXPECT_EQ(ODX__psBlockVersion, nullptr);
        EXPECT_LE(rec.u8BlockCount, 64);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.text();
        }
    }
}

// Only the file name is read, so the folder FL_x_9999 in the second path is ignored; a doubled
// underscore and an _E ending are accepted. A DB name succeeds without a version and logs its last
// field, while a lowercase fl prefix, a five-character version or a missing extension fails.
TEST(FileNameVersion, FlAndDbForms) {
    struct Case {
        const char* path;
        bool ok;
        const char* version;
        const char* line;
    } cases[] = {
        {"FL_ABC123_0221.odx", true, "0221", "ODX: Found Version: '0221' in Filename"},
        {"/a/FL_x_9999/FL_ABC123__0221_E.odx-f", true, "0221", nullptr},
        {"FL_ABC123_02211.odx", false, "", "ODX: Incorrect Size 5 of Version in FL Filename"},
        {"fl_ABC123_0221.odx", false, "", "ODX: Could not Read Version from Filename \"fl_ABC123_0221.odx\""},
        {"DB_1_2_3_4_5.odx", true, "", "ODX: DB Name   : 5"},
        {"FL_ABC123_0221", false, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        // Prefilled so that a version left unwritten would show; it is only compared when the call
        // succeeds.
        char version[5] = "xxxx";
        EXPECT_EQ(ODX__boFindVersion(c.path, version), c.ok);
        if (c.ok) {
            EXPECT_STREQ(version, c.version);
        }
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
    }
}

TEST_F(BlockVersionTest, FileNameWithoutVersionFailsTheOpen) {
    // A name whose version has five characters fails the open, and no path is kept.
    EXPECT_FALSE(open(fixture("flash_session.odx-f"), "FL_5G0920320A_02211.odx-f"));
    EXPECT_EQ(ODX__acOdxFilePath[0], '\0');
    // A DB name opens with an empty ECU version and is not treated as ODX-F, although the document
    // is the same.
    EXPECT_TRUE(open(fixture("flash_session.odx-f"), "DB_1_2_3_4_5.odx"));
    EXPECT_STREQ(rec.acEcuVersion, "");
    EXPECT_FALSE(ODX__boFileIsODXF);
}

TEST_F(BlockVersionTest, OpenByPatternNeedsExactlyOneFile) {
    writeFile(root() / "layers" / "EV_ClusterUDS_001.odx", fixture("layer_cluster.odx"));
    writeFile(packageDir() / kOdxName, fixture("flash_session.odx-f"));
    // The search runs below the root and matches the pattern against file names; the one match
    // lies in the unpacked Cluster.pdx folder.
    EXPECT_TRUE(ODX_boOpenOdxFile_ByPattern(root().string(), "^FL_5G0920320A_.*$", rec));
    EXPECT_TRUE(log.has("ODX: Found \"" + (packageDir() / kOdxName).string() + "\""));
    EXPECT_EQ("Cluster.pdx", ODX_strGetOdxPackage());  // the archive the file came from

    EXPECT_FALSE(ODX_boOpenOdxFile_ByPattern(root().string(), "^FL_NOTHERE.*$", rec));
    EXPECT_TRUE(log.has("ODX: Did not find any files"));

    // A second copy in another folder makes two matches, and the open stops before any references
    // are read.
    writeFile(root() / "copy" / kOdxName, fixture("flash_session.odx-f"));
    log.clear();
    EXPECT_FALSE(ODX_boOpenOdxFile_ByPattern(root().string(), "^FL_5G0920320A_.*$", rec));
    EXPECT_TRUE(log.has("ODX: Found more than one file"));
    EXPECT_FALSE(log.has("ODX: Reading REFs from " + (packageDir() / kOdxName).string()));

    // A file beside the unpack root belongs to no archive.
    fs::remove(packageDir() / kOdxName);
    // Only the copy outside the package folder is left to match, so the package name is empty.
    EXPECT_TRUE(ODX_boOpenOdxFile_ByPattern(root().string(), "^FL_5G0920320A_.*$", rec));
    EXPECT_EQ("", ODX_strGetOdxPackage());

    // A pattern that is no regular expression is a logged error, not a crash.
    EXPECT_FALSE(ODX_boOpenOdxFile_ByPattern(root().string(), "^FL_(.*$", rec));
}
