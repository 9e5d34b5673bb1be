// The simulator's sample package, read by the flash data readers: both sides must agree on
// the ODX-F structure, or every end-to-end run would fail for reasons of its own.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include "odx/odx.h"
#include "odx/odx_test_support.h"
#include "sim/pkggen/pkggen.h"

using namespace odxtest;

namespace {
using SamplePackageTest = OdxTest;

// Writes each byte as two uppercase hex digits, high nibble first, so {0x1F, 0xA0} gives "1FA0".
// Below it is compared with the package's sha256 text, which therefore only matches if that text
// is uppercase as well.
std::string hexOf(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
// The string value of an XPath expression over doc.
std::string xpath(xmlDocPtr doc, const std::string& expr) {
    // A fresh context is made and freed on each call, so no state is shared between calls.
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    // Wrapping the expression in string() makes every result come back as text, so a count of two
    // nodes is compared as "2".
    xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(("string(" + expr + ")").c_str()), ctx);
    // A failed evaluation gives "?", which none of the expected values equals, so the check fails
    // instead of dereferencing null.
    std::string value = obj != nullptr && obj->stringval != nullptr ? reinterpret_cast<const char*>(obj->stringval) : "?";
    xmlXPathFreeObject(obj);
    xmlXPathFreeContext(ctx);
    return value;
}
}  // namespace

// The layer document is complete as general ODX tools read it, the container refers to it
// as such, and the flasher takes the byte positions from it.
TEST_F(SamplePackageTest, LayerDocumentIsCompleteAndReferencedAsAContainer) {
    ecusim::pkggen::PackageOptions options;
    // The package is generated into the test root, where the unpacking below looks for PDX
    // archives.
    options.outDir = root().string();
    const ecusim::pkggen::PackageResult package = ecusim::pkggen::generate(options);
    ODX_UnpackAllPDX(root().string());
    // The next reads expect each archive unpacked under Unpacked in a folder named after the
    // archive's file name.
    const fs::path dir = root() / "Unpacked" / fs::path(package.pdxPath).filename();
    xmlDocPtr odx = xmlReadFile((dir / package.odxName).c_str(), nullptr, 0);
    // The layer file name is fixed here; the container name and variant id checked below must
    // match it.
    xmlDocPtr layer = xmlReadFile((dir / "EV_5G0920861A_001.odx").c_str(), nullptr, 0);
    ASSERT_NE(odx, nullptr);
    ASSERT_NE(layer, nullptr);
    // Both paths match every response parameter in the layer, and local-name() matches the type
    // attribute whatever namespace prefix it carries.
    const std::string param = "//POS-RESPONSE/PARAMS/PARAM";
    const std::string type = "@*[local-name()='type']";
    // Each row holds a label for the failure message, the XPath and the expected text.
    struct Check {
        std::string what, expr, expected;
    } checks[] = {
        {"constant parameters", "count(" + param + "[" + type + "='CODED-CONST'])", "2"},
        {"... with coded value and coded type",
         "count(" + param + "[" + type + "='CODED-CONST'][CODED-VALUE][DIAG-CODED-TYPE/BIT-LENGTH])", "2"},
        {"value parameters", "count(" + param + "[" + type + "='VALUE'])", "2"},
        {"... referring to a data object property",
         "count(" + param + "[" + type + "='VALUE'][DOP-REF/@ID-REF = //DATA-OBJECT-PROPS/DATA-OBJECT-PROP/@ID])", "2"},
        {"data object property complete",
         "count(//DATA-OBJECT-PROP[COMPU-METHOD/CATEGORY][DIAG-CODED-TYPE/BIT-LENGTH][PHYSICAL-TYPE])", "1"},
        {"coded response service", param + "[SHORT-NAME='Param_RespoServiId']/CODED-VALUE", "98"},
        {"coded identifier", param + "[SHORT-NAME='Param_DataIdentifier']/CODED-VALUE", "61867"},
        {"container name", "//DIAG-LAYER-CONTAINER/SHORT-NAME", "EV_5G0920861A"},
        {"variant id", "//ECU-VARIANT/@ID", "EV_5G0920861A_001"},
    };
    // The label is streamed into the failure message, so a failing row says which structure is
    // missing.
    for (const auto& c : checks) EXPECT_EQ(xpath(layer, c.expr), c.expected) << c.what;
    const std::string ref = "//ECU-MEM-CONNECTOR/LAYER-REFS/LAYER-REF";
    // There must be exactly one layer reference; its DOCREF and ID-REF are compared with values
    // read from the layer itself, so the two documents must agree with each other rather than with
    // constants.
    EXPECT_EQ(xpath(odx, "count(" + ref + ")"), "1");
    EXPECT_EQ(xpath(odx, ref + "/@DOCTYPE"), "CONTAINER");
    EXPECT_EQ(xpath(odx, ref + "/@DOCREF"), xpath(layer, "//DIAG-LAYER-CONTAINER/SHORT-NAME"));
    EXPECT_EQ(xpath(odx, ref + "/@ID-REF"), xpath(layer, "//ECU-VARIANT/@ID"));
    // Both libxml documents are freed before the flasher's own reader opens the package.
    xmlFreeDoc(odx);
    xmlFreeDoc(layer);

    // The anchored pattern lets only the generated ODX file match, and a successful open fills
    // rec.
    ASSERT_TRUE(ODX_boOpenOdxFile_ByPattern(root().string(), "^" + package.odxName + "$", rec));
    EXPECT_EQ(rec.ai32BytePos[0], 3);
    EXPECT_EQ(rec.ai32BytePos[1], 7);
    // Exactly one such line shows that byte position 7 of the second data block was taken from the
    // layer.
    EXPECT_EQ(log.lines("ODX: Datablock:Param_VWLogicSoftwBlockVersi_Block1 Byte Pos from Layer:7").size(), 1u);
}

TEST_F(SamplePackageTest, CommandListMatchesTheGeneratedPackage) {
    ecusim::pkggen::PackageOptions options;
    options.outDir = root().string();
    const ecusim::pkggen::PackageResult package = ecusim::pkggen::generate(options);
    // Three blocks come from the generator: the driver and two data blocks.
    ASSERT_EQ(package.blocks.size(), 3u);

    ODX_UnpackAllPDX(root().string());
    ASSERT_TRUE(ODX_boOpenOdxFile_ByPattern(root().string(), "^" + package.odxName + "$", rec));
    ASSERT_TRUE(ODX_boPrepareOdxCommandList());
    // The count is 2 although the package has 3 blocks; the driver is not counted, and its
    // download carries block number 255 below.
    EXPECT_EQ(rec.u8BlockCount, 2);
    EXPECT_STREQ(rec.acEcuVersion, options.softwareVersion.c_str());
    ODX_tstSA2KeyParam key{};
    EXPECT_TRUE(ODX_boGetSA2Key(&key));

    const auto cmds = commandList();
    // 10 commands: 2 for the driver, 3 for each of the two blocks, then update execution and
    // finish.
    ASSERT_EQ(cmds.size(), 10u);
    // driver: download + check; blocks 0 and 1: erase, download, check.
    const size_t downloads[3] = {0, 3, 6};
    for (size_t b = 0; b < 3; ++b) {
        SCOPED_TRACE(package.blocks[b].id);
        const auto& dl = cmds[downloads[b]];
        const auto& check = cmds[downloads[b] + 1];
        ASSERT_EQ(dl.enFlashCmd, ODX_CMD_DOWNLOAD);
        EXPECT_EQ(dl.u32MemAddress, package.blocks[b].address);
        EXPECT_EQ(dl.u32MemSize, package.blocks[b].size);
        ASSERT_EQ(check.enFlashCmd, ODX_CMD_CHECK_MEMORY);
        // The check-memory data must be the block's SHA-256 digest, turned into hex for the
        // comparison.
        EXPECT_EQ(hexOf(check.pu8Data, check.u16SigLength), package.blocks[b].sha256);
        // Only downloads that read from a file are checked; the file on disk must hold exactly as
        // many bytes as the transfer will send.
        if (dl.stData.enKind == ODX_DATA_FILE) {
            const fs::path data(dl.stData.pcFile);
            ASSERT_TRUE(fs::is_regular_file(data));
            EXPECT_EQ(fs::file_size(data), ODX_u32TransferSize(dl));
        }
    }
    EXPECT_EQ(cmds[0].u8BlockNo, 255);
    EXPECT_EQ(cmds[2].enFlashCmd, ODX_CMD_ERASE);
    EXPECT_EQ(cmds[2].u8BlockNo, 0);
    EXPECT_EQ(cmds[5].u8BlockNo, 1);
    EXPECT_EQ(cmds[6].stData.enKind, ODX_DATA_FILE);
    EXPECT_EQ(cmds[8].enFlashCmd, ODX_CMD_UPDATE_EXECUTION);
    EXPECT_EQ(cmds[9].enFlashCmd, ODX_CMD_FINISH);
    // No block may fall back for lack of a byte position.
    EXPECT_TRUE(log.lines("ODX: Unable to find Byte Pos").empty());
}
