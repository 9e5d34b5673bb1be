// The flash command list: order, fields, flash data, the dump and the cursor.
#include <gtest/gtest.h>

#include <cstring>

#include "odx/odx_internal.h"
#include "odx/odx_test_support.h"

using namespace odxtest;

namespace {

using CommandListTest = OdxTest;

// Reduces a command list to its kinds, so the order can be compared in one assertion.
std::vector<ODX_tenFlashCmd> kinds(const std::vector<ODX_tstFlashcmdParam>& cmds) {
    std::vector<ODX_tenFlashCmd> out;
    for (const auto& c : cmds) out.push_back(c.enFlashCmd);
    return out;
}

// A download's bytes in memory, or a check memory's signature bytes.
std::vector<uint8_t> bytes(const ODX_tstFlashcmdParam& c, size_t n) {
    // A download keeps its bytes in stData.pu8Bytes and a check memory keeps its signature in
    // pu8Data. n is not checked against the buffer, so callers pass a length the command is known
    // to hold.
    const uint8_t* p = c.enFlashCmd == ODX_CMD_DOWNLOAD ? c.stData.pu8Bytes : c.pu8Data;
    return {p, p + n};
}

// The App block's inline data as in the fixture: 16 hex digits for the 8 bytes its COMPRESSED-SIZE
// declares. The tests below replace it.
const std::string kAppData = "<DATA>0011223344556677</DATA>";

}  // namespace

TEST_F(CommandListTest, DriverAndTwoFlashDataBlocksInOrder) {
    ASSERT_TRUE(prepare(fixture("flash_session.odx-f")));
    EXPECT_TRUE(log.has("ODX: Parse File successfull"));
    const auto cmds = commandList();
    // The driver is downloaded and checked first. Then each data block is erased, downloaded and
    // checked in turn, and the list ends with update execution and finish.
    ASSERT_EQ(kinds(cmds),
              (std::vector<ODX_tenFlashCmd>{ODX_CMD_DOWNLOAD, ODX_CMD_CHECK_MEMORY, ODX_CMD_ERASE, ODX_CMD_DOWNLOAD,
                                            ODX_CMD_CHECK_MEMORY, ODX_CMD_ERASE, ODX_CMD_DOWNLOAD, ODX_CMD_CHECK_MEMORY,
                                            ODX_CMD_UPDATE_EXECUTION, ODX_CMD_FINISH}));
    const auto& drv = cmds[0];
    EXPECT_EQ(drv.u32MemAddress, 0x00A00000u);
    EXPECT_EQ(drv.u32MemSize, 4u);
    EXPECT_EQ(drv.u32MemSizeComp, 0u);
    // The dump below reads the ALFID's high nibble as the memory size length and its low nibble as
    // the address length, so 0x14 means a 1-byte size and a 4-byte address.
    EXPECT_EQ(drv.u8Alfid, 0x44);
    // Block number 255 marks a command that belongs to no software block; the dump prints it as No
    // Block.
    EXPECT_EQ(drv.u8BlockNo, 255);
    EXPECT_NE(drv.stData.enKind, ODX_DATA_FILE);
    EXPECT_EQ(bytes(drv, 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(drv.enVW80126Version, ODX_VW80126_2_OR_HIGHER);
    EXPECT_EQ(cmds[1].u16SigLength, 2);
    EXPECT_EQ(cmds[1].u8BlockNo, 255);
    EXPECT_EQ(cmds[1].u8Alfid, 0x24);

    const auto& erase = cmds[2];
    EXPECT_EQ(erase.u32MemAddress, 0x00A10000u);
    EXPECT_EQ(erase.u32MemSize, 16u);
    EXPECT_EQ(erase.u8Alfid, 0x14);
    EXPECT_EQ(erase.u8BlockNo, 0);
    const auto& app = cmds[3];
    EXPECT_EQ(app.u32MemSizeComp, 8u);
    // The transfer size is the compressed size when one is given: here 8, against the block's 16
    // bytes. cmds[6] below falls back to its uncompressed 4.
    EXPECT_EQ(ODX_u32TransferSize(app), 8u);
    EXPECT_EQ(app.u8CompEncMethod, 0x10);  // "0110": low 8 bits
    EXPECT_EQ(bytes(app, 8), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    // Signature path with a checksum and a compressed block: signature followed by checksum.
    const auto& appSig = cmds[4];
    // Only the last three of the 67 bytes are compared.
    ASSERT_EQ(appSig.u16SigLength, 67);
    EXPECT_EQ(appSig.pu8Data[64], 0x40);
    EXPECT_EQ(appSig.pu8Data[65], 0xCA);
    EXPECT_EQ(appSig.pu8Data[66], 0xFE);
    EXPECT_EQ(appSig.u8CompEncMethod, 0x10);
    // The check memory repeats the App block's area address and size, and its block number.
    EXPECT_EQ(appSig.u32MemAddress, 0x00A10000u);
    EXPECT_EQ(appSig.u32MemSize, 16u);
    EXPECT_EQ(appSig.u8BlockNo, 0);

    // The erase of the second data block carries block number 1.
    EXPECT_EQ(cmds[5].u8BlockNo, 1);
    // No COMPRESSED-SIZE: transfer size is the uncompressed size, the gap is logged.
    EXPECT_EQ(cmds[6].u32MemSizeComp, 0u);
    EXPECT_EQ(ODX_u32TransferSize(cmds[6]), 4u);
    EXPECT_TRUE(log.has("ODX: GetCompressedSize //ECU-MEMS/ECU-MEM/MEM/DATABLOCKS/DATABLOCK[@ID=\"DB_Param\"]/"
                        "SEGMENTS/SEGMENT/COMPRESSED-SIZE Node not found"));
    EXPECT_EQ(bytes(cmds[7], 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(cmds[7].u8BlockNo, 1);

    EXPECT_TRUE(log.has("ODX: DRV Alfid:44 BN:255 DB_Driver"));
    EXPECT_TRUE(log.has("ODX: FDE Alfid:14 BN:  0 DB_App"));
    EXPECT_TRUE(log.has("ODX: FDD Alfid:44 BN:  0 DB_App"));
    EXPECT_TRUE(log.has("ODX: SIG Alfid:24 BN:  1 DB_Param"));
    EXPECT_TRUE(log.has("ODX: Update-Execution: Completely"));

    // After FINISH the cursor starts over at the head.
    ODX_tstFlashcmdParam again;
    // The cursor returned FINISH last, so the next read wraps to the head; the same data pointer
    // shows the list was not rebuilt.
    ODX_vGetNextOdxCommand(&again);
    EXPECT_EQ(again.enFlashCmd, ODX_CMD_DOWNLOAD);
    EXPECT_EQ(again.stData.pu8Bytes, drv.stData.pu8Bytes);
}

TEST_F(CommandListTest, DumpPrintsEveryCommand) {
    ASSERT_TRUE(prepare(fixture("flash_session.odx-f")));
    log.clear();
    // The first 21 lines are compared exactly. At VW 80126 2.0.0 and above, a check memory shows
    // only its routine, signature length and block number.
    ODX_vDumpCommandList();
    const auto lines = log.lines("ODX:");
    const std::vector<std::string> head = {
        "ODX: Command List:",
        "ODX: 1) DOWNLOAD",
        "ODX:   ALFID:             0x44 (Memory size length:4, Memory address length:4)",
        "ODX:   Comp Enc Method:   0x00 (Compression Method:0x0, Encryption Method:0x0)",
        "ODX:   Memory address:    0x00A00000",
        "ODX:   Memory Size:       0x4 (4)",
        "ODX:   Memory Size (comp) 0x0 (0)",
        "ODX:   Block Number:      No Block",
        "ODX: 2) CHECK MEMORY",
        "ODX:   Routine:        0x0202",
        "ODX:   Sig Length:     2",
        "ODX:   Block Number:   No Block",
        "ODX: 3) ERASE",
        "ODX:   Routine:        0xFF00",
        "ODX:   ALFID:          0x14 (Memory size length:1, Memory address length:4)",
        "ODX:   Memory address: 0x00A10000",
        "ODX:   Memory Size:    0x10 (16)",
        "ODX:   Block Number:   0",
        "ODX: 4) DOWNLOAD",
        "ODX:   ALFID:             0x44 (Memory size length:4, Memory address length:4)",
        "ODX:   Comp Enc Method:   0x10 (Compression Method:0x1, Encryption Method:0x0)",
    };
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    // The last two entries, numbered 9 and 10, are printed with two blanks after the parenthesis.
    EXPECT_EQ(lines[lines.size() - 2], "ODX: 9)  UPDATE EXECUTION");
    EXPECT_EQ(lines.back(), "ODX: 10)  FINISH");

    // Below VW 80126 2.0.0 a check memory also shows its memory area.
    ASSERT_TRUE(prepare(replaceOnce(fixture("flash_session.odx-f"), "<SD SI=\"VW80126-VERSION\">2.1</SD>", "")));
    log.clear();
    ODX_vDumpCommandList();
    const auto old = log.lines("ODX:");
    const auto it = std::find(old.begin(), old.end(), "ODX: 2) CHECK MEMORY");
    ASSERT_NE(it, old.end());
    // The ALFID now comes two lines below the header, and the signature length has moved down to
    // the fifth line, after the memory-area lines.
    EXPECT_EQ(*(it + 2), "ODX:   ALFID:          0x24 (Memory size length:2, Memory address length:4)");
    EXPECT_EQ(*(it + 5), "ODX:   Sig Length:     2");

    ODX_vDeinit();
    ODX_vInit();
    log.clear();
    ODX_vDumpCommandList();
    // After a deinit and an init there is no list, so the dump prints a single ERROR entry.
    EXPECT_EQ(log.lines("ODX:"), (std::vector<std::string>{"ODX: Command List:", "ODX: 1)  ERROR"}));
}

TEST_F(CommandListTest, InlineDataMustBeExactlyTheTransferSize) {
    // The declared size is 8 bytes, or 16 digits. Positions count every character of the text,
    // line ends and blanks included, so in the case with a leading line end and two indent blanks
    // the inner blank lies at 1 + 2 + 4 = 7. A trailing blank is dropped before the length check,
    // so 15 digits plus a blank is uneven at 15; a digit past the sixteenth is reported at 16.
    struct Case {
        const char* data;
        const char* line;
    } cases[] = {
        {"00112233445566778", "ODX: getInternFlashData: Uneven Size 17"},
        {"00112233445566", "ODX: getInternFlashData: Wanted 8 is not read 7 size"},
        {"001122334455667 ", "ODX: getInternFlashData: Uneven Size 15"},
        {"\n  0011 2233445566\n", "ODX: DATA of FD_App: a character that is not a hex digit at character 7 (declared 8 bytes)"},
        {"0011 2233445566", "ODX: DATA of FD_App: a character that is not a hex digit at character 4 (declared 8 bytes)"},
        {"0011223344556677x", "ODX: DATA of FD_App: a character that is not a hex digit at character 16 (declared 8 bytes)"},
        {"001122334455667788", "ODX: DATA of FD_App: more hex digits than its size at character 16 (declared 8 bytes)"},
        {"", "ODX: DATA of FD_App: no hex digits at character 0 (declared 8 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        log.clear();
        // A block whose data cannot be used refuses the whole package: no erase is kept.
        EXPECT_FALSE(prepare(replaceOnce(fixture("flash_session.odx-f"), kAppData, std::string("<DATA>") + c.data + "</DATA>")));
        EXPECT_TRUE(log.has(c.line));
        // Both lines show that the failure arose while building the App block's data and stopped
        // the whole list.
        EXPECT_TRUE(log.has("ODX: Building DATA Block"));
        EXPECT_TRUE(log.has("ODX: Build Command List failed"));
    }
}

// Inline data is decoded while the document is parsed, from the pieces the parser hands
// over; whatever the text holds, the block reads as its text: pieces split inside a byte,
// digits of both cases, character references, CDATA sections, and errors found at the same
// character as in the text.
TEST_F(CommandListTest, LargeInlineDataReadsAsItsTextInEveryForm) {
    // 100000 bytes, written as 200000 hex digits.
    constexpr size_t kBytes = 100000;
    std::vector<uint8_t> data(kBytes);
    std::string hex;
    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    for (size_t i = 0; i < kBytes; ++i) {
        // The values vary with i, so a byte landing in the wrong place shows; every third byte
        // uses lowercase digits to cover both cases.
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
        const char* digits = i % 3 == 0 ? lower : upper;
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    const auto cut = [&](size_t from, size_t to) { return hex.substr(from, to - from); };
    const size_t n = hex.size();
    std::string withReference = hex;
    // Character 7777 is replaced by a decimal character reference to that same character, so the
    // decoded text is unchanged.
    withReference.replace(7777, 1, "&#" + std::to_string(static_cast<int>(hex[7777])) + ";");
    // The cut points 1001 and 150001 are odd, so a CDATA boundary or a blank falls between the two
    // digits of one byte. Error positions count the text's characters: with the three-character
    // indent, the inner blank moves from 150001 to 150004, and text after trailing blanks is
    // reported at 200003, the line end right after the 200000 digits.
    struct Case {
        const char* what;
        std::string content;
        const char* line;  // nullptr: the block holds data
    } cases[] = {
        {"plain", hex, nullptr},
        {"character reference", withReference, nullptr},
        {"CDATA inside a byte", cut(0, 1001) + "<![CDATA[" + cut(1001, 150001) + "]]>" + cut(150001, n), nullptr},
        {"CDATA first", "<![CDATA[" + cut(0, 3) + "]]>" + cut(3, n), nullptr},
        {"CDATA on an indented line", "\n  <![CDATA[" + hex + "]]>\n  ", nullptr},
        {"blank inside", cut(0, 150001) + " " + cut(150001, n),
         "ODX: DATA of FD_App: a character that is not a hex digit at character 150001 (declared 100000 bytes)"},
        {"line end after", hex + "\n", nullptr},
        {"indented on a line of its own", "\n            " + hex + "\n          ", nullptr},
        {"indented, blank inside", "\n  " + cut(0, 150001) + " " + cut(150001, n),
         "ODX: DATA of FD_App: a character that is not a hex digit at character 150004 (declared 100000 bytes)"},
        {"indented, text after the trailing blanks", "\n  " + hex + "\n x",
         "ODX: DATA of FD_App: a character that is not a hex digit at character 200003 (declared 100000 bytes)"},
        {"odd", cut(0, n - 1), "ODX: getInternFlashData: Uneven Size 199999"},
        {"short", cut(0, n - 2), "ODX: getInternFlashData: Wanted 100000 is not read 99999 size"},
        {"long", hex + "00", "ODX: DATA of FD_App: more hex digits than its size at character 200000 (declared 100000 bytes)"},
        {"markup", cut(0, 1000) + "<X/>" + cut(1000, n), "ODX: getInternFlashData: DATA of FD_App holds markup or entity references, refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // The declared size is raised to match each case's 100000 bytes.
        std::string doc = replaceOnce(fixture("flash_session.odx-f"), "<COMPRESSED-SIZE>8</COMPRESSED-SIZE>",
                                      "<COMPRESSED-SIZE>100000</COMPRESSED-SIZE>");
        doc = replaceOnce(doc, kAppData, "<DATA>" + c.content + "</DATA>");
        if (c.line != nullptr) {
            EXPECT_FALSE(prepare(doc));
            EXPECT_TRUE(log.has(c.line));
            continue;
        }
        ASSERT_TRUE(prepare(doc));
        const auto cmds = commandList();
        ASSERT_GT(cmds.size(), 3u);
        ASSERT_EQ(ODX_u32TransferSize(cmds[3]), kBytes);
        // Compared as a bool, so a mismatch reports no dump of the bytes.
        EXPECT_TRUE(bytes(cmds[3], kBytes) == data);
    }
}

TEST_F(CommandListTest, ExternalDataIsFoundOnlyBesideAnOdxFileInAPackage) {
    // FD_App becomes external flash data whose DATAFILE names data/app.bin relative to the package
    // folder; the file's 8 bytes match the declared size.
    std::string doc = replaceOnce(fixture("flash_session.odx-f"), "ID=\"FD_App\" xsi:type=\"INTERN-FLASHDATA\"",
                                  "ID=\"FD_App\" xsi:type=\"EXTERN-FLASHDATA\"");
    doc = replaceOnce(doc, kAppData, "<DATAFILE>data/app.bin</DATAFILE>");
    writeFile(packageDir() / "data" / "app.bin", "01234567");
    ASSERT_TRUE(prepare(doc));
    auto cmds = commandList();
    ASSERT_EQ(cmds.size(), 10u);
    EXPECT_EQ(cmds[3].stData.enKind, ODX_DATA_FILE);
    const std::string expected = (packageDir() / "data" / "app.bin").string();
    // The command holds the resolved full path, which the dump prints as its file name.
    EXPECT_STREQ(cmds[3].stData.pcFile, expected.c_str());
    log.clear();
    ODX_vDumpCommandList();
    EXPECT_TRUE(log.has("ODX:   Filename:          " + expected));

    // A data file is resolved only for an ODX-F file lying directly in an unpacked package folder,
    // and only to a name that stays inside that folder.
    struct Case {
        const char* name;
        std::string file;  // where the ODX-F file lies, relative to the datflash root
        std::string dataFile;
        const char* line;
    } cases[] = {
        {"outside the unpack root", std::string("other/") + kOdxName, "data/app.bin",
         "ODX: No Match - current ODX is not in unpacked PDX"},
        {"subdirectory of a package", std::string("Unpacked/Cluster.pdx/sub/") + kOdxName, "data/app.bin",
         "ODX: No Match - current ODX is not in unpacked PDX"},
        {"climbing name", std::string("Unpacked/Cluster.pdx/") + kOdxName, "../../secret.bin",
         "ODX: Data file name \"../../secret.bin\" leaves the package directory"},
        {"absolute name", std::string("Unpacked/Cluster.pdx/") + kOdxName, "/etc/passwd",
         "ODX: Data file name \"/etc/passwd\" leaves the package directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ODX_vDeinit();
        ODX_vInit();
        log.clear();
        const fs::path file = root() / c.file;
        writeFile(file, replaceOnce(doc, "data/app.bin", c.dataFile));
        // Opening still succeeds; the refusal comes when the command list is prepared.
        ASSERT_TRUE(ODX_boOpenOdxFile(file.string(), rec));
        // The package is refused as a whole: no erase of a block that cannot be downloaded.
        EXPECT_FALSE(ODX_boPrepareOdxCommandList());
        EXPECT_TRUE(log.has(c.line));
        EXPECT_TRUE(log.has("ODX: ODX_getExternFlashFilename: Can't get binary data path for " + c.dataFile));
        EXPECT_TRUE(log.has("ODX: Block DB_App cannot be flashed: package refused"));
        // The ODX-F copy is removed so that it does not stay under the root for later cases.
        fs::remove(file);
    }

    // The data file itself must be usable: there, a regular file, of the declared size.
    const fs::path odx = packageDir() / kOdxName;
    // Each case first writes a good 8-byte data file and then lets make alter it, so each case
    // differs from a good setup in one way.
    struct FileCase {
        const char* name;
        void (*make)(const fs::path& dataFile);
        const char* reason;
    } fileCases[] = {
        {"missing", [](const fs::path& f) { fs::remove(f); }, " is missing"},
        {"folder", [](const fs::path& f) { fs::remove(f); fs::create_directories(f); }, " is not a regular file"},
        {"shorter", [](const fs::path& f) { fs::remove_all(f); writeFile(f, "0123456"); }, " has 7 bytes, declared 8"},
        {"longer", [](const fs::path& f) { writeFile(f, "012345678"); }, " has 9 bytes, declared 8"},
        // Sparse, 4 GiB more than declared: its low 32 bits agree with the declared size.
        {"4 GiB longer", [](const fs::path& f) { fs::resize_file(f, (uint64_t{1} << 32) + 8); },
         " has 4294967304 bytes, declared 8"},
        {"link out of the package",
         [](const fs::path& f) {
             // outside.bin sits beside the package folder, where the link ../../outside.bin from
             // the data folder points. It has the right 8 bytes, so only its place is refused.
             writeFile(f.parent_path().parent_path().parent_path() / "outside.bin", "01234567");
             fs::remove(f);
             fs::create_symlink("../../outside.bin", f);
         },
         " leaves the package directory"},
    };
    const fs::path dataFile = packageDir() / "data" / "app.bin";
    for (const auto& c : fileCases) {
        SCOPED_TRACE(c.name);
        ODX_vDeinit();
        ODX_vInit();
        writeFile(odx, doc);
        writeFile(dataFile, "01234567");
        c.make(dataFile);
        log.clear();
        ASSERT_TRUE(ODX_boOpenOdxFile(odx.string(), rec));
        EXPECT_FALSE(ODX_boPrepareOdxCommandList());
        EXPECT_TRUE(log.has("ODX: Data file " + dataFile.string() + " of FD_App" + c.reason));
        // remove_all is used because the folder case leaves a directory where the file was.
        fs::remove_all(dataFile);
    }
}

TEST_F(CommandListTest, BlockFaultsThatFailTheWholeList) {
    const std::string doc = fixture("flash_session.odx-f");
    const std::string appSegment = "<SOURCE-START-ADDRESS>A10000</SOURCE-START-ADDRESS>";
    // Each case changes one block: a second SEGMENT ahead of the App block's own, an unknown block
    // type, Param retyped as DATA without its SECURITY-METHOD, or the driver's DATA removed.
    struct Case {
        const char* name;
        std::string doc;
        const char* line;
    } cases[] = {
        {"two segments",
         replaceOnce(doc, "<SEGMENT>\n                  " + appSegment,
                     "<SEGMENT>" + appSegment + "</SEGMENT><SEGMENT>\n                  " + appSegment),
         "ODX: More than 1 SEGMENT found for DB_App"},
        {"unknown type", replaceOnce(doc, "TYPE=\"DRIVER\"", "TYPE=\"BOOTLOADER\""), "ODX: Unknown Block \"BOOTLOADER\""},
        {"DATA block without security method",
         replaceOnce(replaceOnce(doc, "ID=\"DB_Param\" TYPE=\"FLASH_DATA\"", "ID=\"DB_Param\" TYPE=\"DATA\""),
                     "<SECURITY-METHOD TYPE=\"A_ASCIISTRING\">CHECKSUM</SECURITY-METHOD>\n"
                     "                  <FW-CHECKSUM TYPE=\"A_BYTEFIELD\">12345678",
                     "<FW-CHECKSUM TYPE=\"A_BYTEFIELD\">12345678"),
         "ODX: No SECURITY-METHOD for Param"},
        {"driver without data", replaceOnce(doc, "<DATA>DEADBEEF</DATA>", ""), "ODX: Building DRIVER Block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(prepare(c.doc));
        EXPECT_TRUE(log.has(c.line));
        EXPECT_TRUE(log.has("ODX: Build Command List failed"));
        EXPECT_EQ(commandList().size(), 1u);  // the list is empty: the read leaves ERROR
    }
}

TEST_F(CommandListTest, BlocksTouchingAnEarlierBlocksDownloadAreRefused) {
    const std::string doc = fixture("flash_session.odx-f");
    // Moves the Param block's start; the logged ranges below show that Param covers 4 bytes, for
    // example 0x00A10000-0x00A10003.
    const auto paramAt = [](std::string d, const std::string& address) {
        return replaceOnce(d, "<SOURCE-START-ADDRESS>00A20000</SOURCE-START-ADDRESS>",
                           "<SOURCE-START-ADDRESS>" + address + "</SOURCE-START-ADDRESS>");
    };
    // Retypes Param as an erase-only block.
    const auto paramErases = [](std::string d) {
        return replaceOnce(d, "ID=\"DB_Param\" TYPE=\"FLASH_DATA\"", "ID=\"DB_Param\" TYPE=\"ERASE\"");
    };
    // Puts Param's reference ahead of App's, so its erase comes first.
    const auto paramFirst = [](std::string d) {
        return replaceOnce(d, "<DATABLOCK-REF ID-REF=\"DB_App\"/>\n                <DATABLOCK-REF ID-REF=\"DB_Param\"/>",
                           "<DATABLOCK-REF ID-REF=\"DB_Param\"/><DATABLOCK-REF ID-REF=\"DB_App\"/>");
    };
    // App covers 0x00A10000-0x00A1000F. A Param starting at A1000F shares one address with it,
    // while one at A10010 lies right behind and is accepted. An erase block is refused after App's
    // download but accepted ahead of it. The driver's area is not compared with the blocks.
    struct Case {
        const char* name;
        std::string doc;
        const char* line;  // nullptr: accepted
    } cases[] = {
        {"starting inside", paramAt(doc, "A1000F"),
         "ODX: Blocks DB_App (0x00A10000-0x00A1000F) and DB_Param (0x00A1000F-0x00A10012) overlap: package refused"},
        {"one address", paramAt(doc, "A10000"),
         "ODX: Blocks DB_App (0x00A10000-0x00A1000F) and DB_Param (0x00A10000-0x00A10003) overlap: package refused"},
        {"erase after the download", paramErases(paramAt(doc, "A10008")),
         "ODX: Blocks DB_App (0x00A10000-0x00A1000F) and DB_Param (0x00A10008-0x00A1000B) overlap: package refused"},
        {"right behind", paramAt(doc, "A10010"), nullptr},
        {"erase block ahead of the block it clears", paramFirst(paramErases(paramAt(doc, "A10000"))), nullptr},
        {"driver in RAM at the same address",
         replaceOnce(doc, "<SOURCE-START-ADDRESS>0x00A00000</SOURCE-START-ADDRESS>",
                     "<SOURCE-START-ADDRESS>0x00A10000</SOURCE-START-ADDRESS>"),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Accepted exactly when no refusal line is expected.
        EXPECT_EQ(prepare(c.doc), c.line == nullptr) << log.text();
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.text();
        }
    }
}

TEST_F(CommandListTest, BlockNumbersAndUpdateExecution) {
    std::string doc = fixture("flash_session.odx-f");
    // A driver block naming a software block still gets no block number.
    doc = replaceOnce(doc, "<SHORT-NAME>Driver</SHORT-NAME>",
                      "<SHORT-NAME>Driver</SHORT-NAME><OWN-IDENTS><OWN-IDENT ID=\"OI_Drv\"><SHORT-NAME>"
                      "OI_VWLogicSoftwBlockVersi_Drv</SHORT-NAME><IDENT-VALUE TYPE=\"A_ASCIISTRING\">0001</IDENT-VALUE>"
                      "</OWN-IDENT></OWN-IDENTS>");
    // Update-Execution is matched case-sensitively: a lowercase completely is logged as unknown,
    // and no update execution command is made.
    doc = replaceOnce(doc, "<SD SI=\"Update-Execution\">Completely</SD>", "<SD SI=\"Update-Execution\">completely</SD>");
    // Param as an erase block yields only its erase, with no download or check.
    doc = replaceOnce(doc, "ID=\"DB_Param\" TYPE=\"FLASH_DATA\"", "ID=\"DB_Param\" TYPE=\"ERASE\"");
    ASSERT_TRUE(prepare(doc));
    // The driver's version counts as a block version, making 3, yet the driver's commands keep
    // 255, and App and Param take 1 and 2.
    EXPECT_EQ(rec.u8BlockCount, 3);
    const auto cmds = commandList();
    ASSERT_EQ(kinds(cmds), (std::vector<ODX_tenFlashCmd>{ODX_CMD_DOWNLOAD, ODX_CMD_CHECK_MEMORY, ODX_CMD_ERASE,
                                                         ODX_CMD_DOWNLOAD, ODX_CMD_CHECK_MEMORY, ODX_CMD_ERASE,
                                                         ODX_CMD_FINISH}));
    EXPECT_EQ(cmds[0].u8BlockNo, 255);
    EXPECT_EQ(cmds[1].u8BlockNo, 255);
    EXPECT_EQ(cmds[3].u8BlockNo, 1);
    EXPECT_EQ(cmds[5].u8BlockNo, 2);
    EXPECT_TRUE(log.has("ODX: ERA Alfid:14 BN:  2 DB_Param"));
    EXPECT_TRUE(log.has("ODX: Unknown Update-Execution: completely"));

    // Without block versions every block gets block number 255.
    ODX__tsEcuVer empty{};
    // With an empty block-version record, any name maps to 255.
    ODX__psBlockVersion = &empty;
    EXPECT_EQ(ODX__u8GetBlockNumber("DB_App"), 255);

    ASSERT_TRUE(prepare(replaceOnce(fixture("flash_session.odx-f"), "<SD SI=\"Update-Execution\">Completely</SD>", "")));
    EXPECT_TRUE(log.has("ODX: No Update Execution found"));
    // Without the SD, the list is the usual ten commands less the update execution command.
    EXPECT_EQ(commandList().size(), 9u);
}
