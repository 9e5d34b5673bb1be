// Check-memory commands from signatures and checksums, in the document or a signature file.
#include <gtest/gtest.h>

#include "odx/odx_internal.h"
#include "odx/odx_test_support.h"

using namespace odxtest;

namespace {

using SignatureTest = OdxTest;

// Ends at the first digits of App's signature, which ties each replacement to App's security
// element; replacing it with only the signature opening removes the method and leaves the
// signature intact.
const std::string kAppMethod = "<SECURITY-METHOD TYPE=\"A_ASCIISTRING\">SIGNATURE</SECURITY-METHOD>\n"
                               "                  <FW-SIGNATURE TYPE=\"A_BYTEFIELD\">0001";
const std::string kAppChecksum = "<FW-CHECKSUM TYPE=\"A_BYTEFIELD\">CAFE</FW-CHECKSUM>";
const std::string kAppCompMethod = "<ENCRYPT-COMPRESS-METHOD TYPE=\"A_BYTEFIELD\">0110</ENCRYPT-COMPRESS-METHOD>";
const std::string kAppSignature =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30313233343536"
    "3738393A3B3C3D3E3F40";

// Copies the command fields the tests compare, since the command itself is freed inside build.
struct Built {
    bool present = false;
    ODX_tenFlashCmd kind = ODX_CMD_ERROR;
    std::vector<uint8_t> bytes;
    uint8_t method = 0;
};

// A null command means no check-memory command was built; otherwise the data bytes, up to the
// signature length, are copied and the command freed, so none outlives the call.
Built build(const char* id) {
    Built b;
    ODX_tstFlashcmdParam* cmd = ODX__pstBuildSignature(id);
    if (cmd == nullptr) return b;
    b.present = true;
    b.kind = cmd->enFlashCmd;
    if (cmd->pu8Data) b.bytes.assign(cmd->pu8Data, cmd->pu8Data + cmd->u16SigLength);
    b.method = cmd->u8CompEncMethod;
    ODX__vFreeCmd(cmd);
    return b;
}

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    // Reads two digits at a time; an odd trailing digit is dropped, so "ABC" gives {0xAB}.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST_F(SignatureTest, MethodChoosesSignatureOrChecksumPath) {
    const std::string doc = fixture("flash_session.odx-f");
    // A security element of this method ahead of App's own.
    const auto before = [](const std::string& method) {
        // Closes the current security element and opens a new one, so the given method appears
        // with 0BAD values ahead of App's own; a case picking those values would show bytes 0x0B
        // 0xAD.
        return "<SECURITY-METHOD TYPE=\"A_ASCIISTRING\">" + method +
               "</SECURITY-METHOD><FW-SIGNATURE TYPE=\"A_BYTEFIELD\">0BAD</FW-SIGNATURE>"
               "<FW-CHECKSUM TYPE=\"A_BYTEFIELD\">0BAD</FW-CHECKSUM></SECURITY><SECURITY>";
    };
    // On the signature path the checksum bytes follow the signature bytes.
    const auto sigAndChecksum = hex(kAppSignature + "CAFE");
    struct Case {
        const char* name;
        std::string doc;
        bool present;
        std::vector<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {"SIG", replaceOnce(doc, kAppMethod, replaceOnce(kAppMethod, ">SIGNATURE<", ">SIG<")), true, sigAndChecksum,
         "ODX: Found SIG method for App using SIG path"},
        {"CHECKSUM", replaceOnce(doc, kAppMethod, replaceOnce(kAppMethod, ">SIGNATURE<", ">CHECKSUM<")), true,
         {0xCA, 0xFE}, "ODX: Found CHECKSUM method for App using CHECKSUM"},
        {"sig lower case", replaceOnce(doc, kAppMethod, replaceOnce(kAppMethod, ">SIGNATURE<", ">sig<")), true,
         {0xCA, 0xFE}, "ODX: Found sig method for App using CHECKSUM"},
        {"plain data: signature only",
         replaceOnce(doc, kAppCompMethod, "<ENCRYPT-COMPRESS-METHOD TYPE=\"A_BYTEFIELD\">00</ENCRYPT-COMPRESS-METHOD>"),
         true, hex(kAppSignature), "ODX: Using only FW-SIGNATURE for CheckMemory"},
        {"method 0x11", replaceOnce(doc, kAppCompMethod, "<ENCRYPT-COMPRESS-METHOD TYPE=\"A_BYTEFIELD\">11</ENCRYPT-COMPRESS-METHOD>"),
         true, sigAndChecksum, "ODX: Using FW-SIGNATURE + FW-CHECKSUM for CheckMemory"},
        {"method unreadable", replaceOnce(doc, kAppCompMethod, ""), true, sigAndChecksum, nullptr},
        {"no checksum", replaceOnce(doc, kAppChecksum, ""), true, hex(kAppSignature),
         "ODX: No FW-CHECKSUM for SIG App found"},
        {"no signature", replaceOnce(doc, "<FW-SIGNATURE TYPE=\"A_BYTEFIELD\">" + kAppSignature + "</FW-SIGNATURE>", ""),
         false, {}, "ODX: No FW-SIGNATURE for App found"},
        {"signature not hex",
         replaceOnce(replaceOnce(doc, kAppSignature, "XYZ"), kAppChecksum, ""), false, {},
         "ODX: Build Signature: Convert Error XYZ"},
        {"checksum path without checksum",
         replaceOnce(replaceOnce(doc, kAppMethod, replaceOnce(kAppMethod, ">SIGNATURE<", ">CRC<")), kAppChecksum, ""),
         false, {}, "ODX: No FW-CHECKSUM for  App found"},
        // Several security elements: the one signature method wins, with its own values;
        // any other mix is refused.
        {"CRC element before the signature", replaceOnce(doc, kAppMethod, before("CRC32") + kAppMethod), true,
         sigAndChecksum, "ODX: App has 2 SECURITY elements: the signature method SIGNATURE is used"},
        {"two signature elements", replaceOnce(doc, kAppMethod, before("SIGNATURE") + kAppMethod), false, {},
         "ODX: App has 2 SECURITY elements and 2 signature methods among them: refused"},
        {"two checksum elements",
         replaceOnce(doc, kAppMethod, before("CRC32") + replaceOnce(kAppMethod, ">SIGNATURE<", ">CRC<")), false, {},
         "ODX: App has 2 SECURITY elements and 0 signature methods among them: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Every variant opens; refusals show only when the command is built.
        ASSERT_TRUE(open(c.doc));
        const Built b = build("DB_App");
        EXPECT_EQ(b.present, c.present);
        if (c.present) {
            EXPECT_EQ(b.kind, ODX_CMD_CHECK_MEMORY);
            EXPECT_EQ(b.bytes, c.bytes);
        }
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.text();
        }
    }
    // 130 hex digits make 65 signature bytes.
    EXPECT_EQ(hex(kAppSignature).size(), 65u);

    // No security method: a record of kind ERROR.
    ASSERT_TRUE(open(replaceOnce(doc, kAppMethod, "<FW-SIGNATURE TYPE=\"A_BYTEFIELD\">0001")));
    const Built none = build("DB_App");
    EXPECT_TRUE(none.present);
    EXPECT_EQ(none.kind, ODX_CMD_ERROR);
    EXPECT_TRUE(log.has("ODX: No SECURITY-METHOD for App"));
}

TEST_F(SignatureTest, SignatureFileSetChosenByKeyType) {
    const std::string doc = fixture("flash_session.odx-f");
    writeFile(root() / "signatures" / "Cluster_Signatures.xml", fixture("signatures.xml"));
    const std::string sigFile = "Cluster_Signatures.xml";
    struct Case {
        int keyType;
        std::string signature;
        const char* line;
    } cases[] = {
        {0, "E1E2E3", nullptr},
        {1, "5152535455", nullptr},
        {2, "E1E2E3", "ODX: Did not get information about Development or Series -> try with Development"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyType);
        log.clear();
        // The key type is set before the open that reads it: 0 picks the development signature, 1
        // the series one, 2 falls back to development.
        ODX__enKeyType = static_cast<ODX_tenKeyType>(c.keyType);
        ASSERT_TRUE(open(doc, kOdxName, sigFile));
        const Built b = build("DB_App");
        ASSERT_TRUE(b.present);
        // The signature comes from the file, the checksum CAFE still from the document.
        EXPECT_EQ(b.bytes, hex(c.signature + "CAFE"));
        EXPECT_TRUE(log.has("ODX: Found Signature " + c.signature + " for App"));
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
    }

    // A block the signature file does not name gets no check-memory command.
    ODX__enKeyType = ODX_KEY_DEVELOPMENT;
    ASSERT_TRUE(open(replaceOnce(doc, "<SHORT-NAME>Driver</SHORT-NAME>", "<SHORT-NAME>Boot</SHORT-NAME>"), kOdxName,
                     sigFile));
    // The file names no block called Boot, so the renamed driver gets no command.
    EXPECT_FALSE(build("DB_Driver").present);
    EXPECT_TRUE(log.has("ODX: Cannot find Signature for Boot"));

    // An overlong signature in the file is refused, not copied.
    writeFile(root() / "signatures" / "Cluster_Signatures.xml",
              replaceOnce(fixture("signatures.xml"), "E1E2E3", std::string(4096, 'A')));
    // No open follows the rewrite, so the signature file is read again when each command is built.
    EXPECT_FALSE(build("DB_App").present);

    // A second file in another folder counts as a signature file despite the different case of its
    // name, and two of them refuse the build.
    writeFile(root() / "more" / "cluster_signatures.XML", fixture("signatures.xml"));
    log.clear();
    EXPECT_FALSE(build("DB_App").present);
    EXPECT_TRUE(log.has("ODX: Found more than one signature file"));

    fs::remove_all(root() / "more");
    fs::remove_all(root() / "signatures");
    log.clear();
    EXPECT_FALSE(build("DB_App").present);
    EXPECT_TRUE(log.has("ODX: Did not find any signature files"));
}

TEST_F(SignatureTest, SessionFormForFilesThatAreNotOdxF) {
    // Security data of a plain .odx file lies in the session, per block by VALIDITY-FOR.
    // Param has no security method there, so the package is refused as a whole.
    EXPECT_FALSE(prepare(fixture("flash_session.odx-f"), "FL_5G0920320A_0221.odx"));
    EXPECT_FALSE(ODX__boFileIsODXF);
    EXPECT_TRUE(log.has("ODX: Block DB_Param cannot be flashed: package refused"));
    // Driver: no security in the session. App: the session's checksum.
    EXPECT_EQ(build("DB_Driver").kind, ODX_CMD_ERROR);
    const Built app = build("DB_App");
    EXPECT_EQ(app.kind, ODX_CMD_CHECK_MEMORY);
    // App's bytes are the session's checksum, not the block's signature.
    EXPECT_EQ(app.bytes, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
}
