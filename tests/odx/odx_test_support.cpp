/*
 * Implements the shared helpers of the flash data tests: temporary directories, file and fixture
 * texts, zip archives, the flash modules' settings and a log capture. A LogCapture stores its file
 * in activeCapture, and configure() points the log back at that file, so changing settings
 * mid-test keeps the capture. OdxTest::SetUp configures the tree and starts the module; open()
 * writes the layer and document, configures again with the signature file, then opens.
 * commandList() drains the command cursor once prepare() has succeeded.
 */
#include "odx/odx_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "odx/odx.h"
#include "odx/pdx.h"

namespace odxtest {

namespace {
// Log file of the active capture; configure() starts it afresh.
std::string activeCapture;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrum_odx_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the writable buffer of tmpl becomes the created
    // directory's name; failing throws, so no TempDir exists without its directory.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing, even when the directory is
    // already gone.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string fixture(const std::string& name) {
    const std::string text = readFile(fs::path(KESTRUM_TEST_FIXTURES) / "odx" / name);
    // An empty result, from a missing or empty file, fails the test but is still returned.
    EXPECT_FALSE(text.empty()) << "missing fixture " << name;
    return text;
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << "not in text: " << from;
    if (pos == std::string::npos) return text;
    // The second search starts at pos + 1, so an overlapping repeat counts: "aa" in "aaa" is found
    // at 0 and again at 1.
    EXPECT_EQ(text.find(from, pos + 1), std::string::npos) << "more than once in text: " << from;
    return text.replace(pos, from.size(), to);
}

void writeZip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    fs::create_directories(archive.parent_path());
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        // A name ending in '/' becomes a directory entry and its content is ignored.
        if (!e.name.empty() && e.name.back() == '/') {
            ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name;
            continue;
        }
        // With freep 0 libzip neither copies nor frees the buffer; it is read at zip_close, while
        // entries is still alive.
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        ASSERT_NE(src, nullptr);
        if (zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            // The archive did not take the source, so it is freed here.
            zip_source_free(src);
            FAIL() << "zip_file_add " << e.name;
        }
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

void configure(const fs::path& datflash, const std::string& sigFile) {
    ODX_tstSettings settings;
    settings.datflashPath = datflash.string();
    settings.sigFilename = sigFile;
    ODX_vSetSettings(settings);
    PDX__vForgetRootPath();
    // Keeps the log in the capture's file after the settings change; with no capture the name is
    // empty.
    LOG_SetFilename(activeCapture);
    if (!activeCapture.empty()) LOG_SetVerbosity(1);
}

// The level is read before the body sets verbosity to 1, so the destructor restores the caller's
// level.
LogCapture::LogCapture() : savedLevel_(LOG_iGetVerbosity()) {
    activeCapture = (dir_.path() / "log.txt").string();
    LOG_SetFilename(activeCapture);
    LOG_SetVerbosity(1);
}

LogCapture::~LogCapture() {
    activeCapture.clear();
    LOG_SetFilename("");
    LOG_SetVerbosity(savedLevel_);
}

std::string LogCapture::text() {
    // Flushing first makes pending lines reach the file before it is read.
    LOG_vFlush();
    return readFile(dir_.path() / "log.txt");
}

std::vector<std::string> LogCapture::lines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    // The message is the text after this tag; lines without it are skipped, and an empty prefix
    // keeps every message.
    const std::string tag = " [KSTRMF] ";
    while (std::getline(in, line)) {
        const size_t pos = line.find(tag);
        if (pos == std::string::npos) continue;
        std::string msg = line.substr(pos + tag.size());
        if (msg.compare(0, prefix.size(), prefix) == 0) out.push_back(msg);
    }
    return out;
}

bool LogCapture::has(const std::string& message) {
    for (const auto& l : lines()) {
        if (l == message) return true;
    }
    return false;
}

void LogCapture::clear() {
    // Setting the same name again starts the file afresh, which tests rely on after clear().
    LOG_SetFilename((dir_.path() / "log.txt").string());
}

}  // namespace odxtest

#include "odx/odx_internal.h"

namespace odxtest {

void OdxTest::SetUp() {
    // The key type is reset here and after deinit, so no test inherits another's value.
    ODX__enKeyType = ODX_KEY_UNKNOWN;
    configure(root());
    ODX_vInit();
}

void OdxTest::TearDown() {
    ODX_vDeinit();
    ODX__enKeyType = ODX_KEY_UNKNOWN;
}

bool OdxTest::open(const std::string& doc, const std::string& name, const std::string& sigFile) {
    writeFile(root() / "layers" / "EV_ClusterUDS_001.odx", fixture("layer_cluster.odx"));
    const fs::path file = packageDir() / name;
    writeFile(file, doc);
    configure(root(), sigFile);
    return ODX_boOpenOdxFile(file.string(), rec);
}

bool OdxTest::prepare(const std::string& doc, const std::string& name, const std::string& sigFile) {
    return open(doc, name, sigFile) && ODX_boPrepareOdxCommandList();
}

std::vector<ODX_tstFlashcmdParam> commandList() {
    std::vector<ODX_tstFlashcmdParam> out;
    for (int i = 0; i < 1000; ++i) {
        ODX_tstFlashcmdParam c;
        // Presetting ERROR ends the loop if the call leaves c unchanged; the 1000 bound ends it if
        // FINISH never comes.
        c.enFlashCmd = ODX_CMD_ERROR;
        ODX_vGetNextOdxCommand(&c);
        out.push_back(c);
        if (c.enFlashCmd == ODX_CMD_FINISH || c.enFlashCmd == ODX_CMD_ERROR) break;
    }
    return out;
}

}  // namespace odxtest
