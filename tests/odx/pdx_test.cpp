// File search by regular expression and PDX unpacking.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "logging/log.h"
#include "odx/odx.h"
#include "odx/ofman.h"
#include "odx/pdx.h"
#include "odx/odx_test_support.h"

using namespace odxtest;

namespace {

using FileSearchTest = OdxTest;
using UnpackTest = OdxTest;

// Flips one byte inside the stored data of the named entry of a zip archive.
void corruptEntry(const fs::path& archive, const std::string& name) {
    std::string bytes = readFile(archive);
    size_t pos = 0;
    while ((pos = bytes.find(std::string("PK\x03\x04", 4), pos)) != std::string::npos) {
        const auto u16 = [&](size_t at) {
            return static_cast<size_t>(static_cast<uint8_t>(bytes[at])) |
                   (static_cast<size_t>(static_cast<uint8_t>(bytes[at + 1])) << 8);
        };
        const size_t nameLen = u16(pos + 26);
        const size_t extraLen = u16(pos + 28);
        if (bytes.compare(pos + 30, nameLen, name) == 0) {
            bytes[pos + 30 + nameLen + extraLen + 3] ^= 0x5A;
            writeFile(archive, bytes);
            return;
        }
        pos += 4;
    }
    FAIL() << "entry not found: " << name;
}


// A zip64 archive whose one stored entry, "big.bin", declares `size` bytes; its data is not
// there (the archive ends after the directory): enough for everything read from the directory.
std::string zip64Claiming(uint64_t size) {
    std::string z;
    const auto put = [&z](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) z.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::string name = "big.bin";
    // Local header: sizes in the zip64 extra field.
    put(0x04034b50, 4), put(45, 2), put(0, 2), put(0, 2), put(0, 2), put(0x21, 2), put(0, 4);
    put(0xFFFFFFFF, 4), put(0xFFFFFFFF, 4), put(name.size(), 2), put(20, 2);
    z += name;
    put(0x0001, 2), put(16, 2), put(size, 8), put(size, 8);
    const uint64_t cdOffset = z.size();
    // Central directory entry.
    put(0x02014b50, 4), put(45, 2), put(45, 2), put(0, 2), put(0, 2), put(0, 2), put(0x21, 2), put(0, 4);
    put(0xFFFFFFFF, 4), put(0xFFFFFFFF, 4), put(name.size(), 2), put(20, 2), put(0, 2), put(0, 2), put(0, 2);
    put(0, 4), put(0, 4);
    z += name;
    put(0x0001, 2), put(16, 2), put(size, 8), put(size, 8);
    const uint64_t cdSize = z.size() - cdOffset;
    // Zip64 end of central directory, its locator, and the classic end record.
    const uint64_t eocd64 = z.size();
    put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4), put(1, 8), put(1, 8);
    put(cdSize, 8), put(cdOffset, 8);
    put(0x07064b50, 4), put(0, 4), put(eocd64, 8), put(1, 4);
    put(0x06054b50, 4), put(0, 2), put(0, 2), put(1, 2), put(1, 2), put(cdSize, 4), put(cdOffset, 4), put(0, 2);
    return z;
}
// Writes a zip archive whose entries are stored, not compressed.
void writeStoredZip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << e.name;
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}
}  // namespace

TEST_F(FileSearchTest, WholeNameCaseInsensitiveRecursive) {
    writeFile(root() / "a.PDX", "");
    writeFile(root() / "x" / "y" / "b.pdx", "");
    writeFile(root() / "c.pdx.bak", "");
    fs::create_directories(root() / "dir.pdx");
    OFMAN_vInit();
    ASSERT_EQ(OFMAN_u16FindFiles(root().string(), ".*.pdx$"), 2);
    std::vector<std::string> found = {OFMAN_strGetODXFilePath(0), OFMAN_strGetODXFilePath(1)};
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{(root() / "a.PDX").string(), (root() / "x" / "y" / "b.pdx").string()}));
    EXPECT_TRUE(log.has("OFMAN: Searching for \".*.pdx$\" Files in \"" + root().string() + "\""));
    EXPECT_TRUE(log.has("OFMAN: Found: b.pdx"));

    EXPECT_EQ(OFMAN_strGetODXFilePath(2), "");
    EXPECT_TRUE(log.has("OFMAN: Get Path from invalid index 2"));

    // A search that cannot run is a logged error with no result.
    EXPECT_EQ(OFMAN_u16FindFiles((root() / "missing").string(), ".*"), 0);
    EXPECT_EQ(OFMAN_u16FindFiles(root().string(), "(unclosed"), 0);
    EXPECT_EQ(OFMAN_strGetODXFilePath(0), "");
    OFMAN_vDeinit();
}

TEST_F(UnpackTest, UnpacksOnceIntoThePackageDirectory) {
    writeZip(root() / "deep" / "Cluster.pdx", {{"odx/", ""},
                                               {"odx/FL_5G0920320A_0221.odx-f", "<ODX/>"},
                                               {"empty.bin", ""},
                                               {"data.bin", std::string(200000, 'x')}});
    ODX_UnpackAllPDX(root().string());
    const fs::path pkg = root() / "Unpacked" / "Cluster.pdx";
    EXPECT_EQ(readFile(pkg / "odx" / "FL_5G0920320A_0221.odx-f"), "<ODX/>");
    EXPECT_TRUE(fs::is_regular_file(pkg / "empty.bin"));
    EXPECT_EQ(fs::file_size(pkg / "empty.bin"), 0u);
    EXPECT_EQ(fs::file_size(pkg / "data.bin"), 200000u);
    EXPECT_EQ((fs::status(pkg / "data.bin").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(fs::exists(root() / "Unpacked" / "Cluster.pdx.unpacking"));
    EXPECT_TRUE(log.has("PDX: Extracting " + (root() / "deep" / "Cluster.pdx").string()));
    EXPECT_TRUE(log.has("ODX: sync file system: 0"));

    log.clear();
    ODX_UnpackAllPDX(root().string());
    EXPECT_TRUE(log.has("PDX: Already unpacked: " + pkg.string()));
    EXPECT_TRUE(log.lines("PDX: Extracting").empty());
}

TEST_F(UnpackTest, PackageNamesAndEmptyRoot) {
    EXPECT_EQ(PDX__MakePackageRootName("/x/y/A.pdx"), root() / "Unpacked" / "A.pdx");
    EXPECT_EQ(PDX__MakePackageRootName(""), root() / "Unpacked" / "Fallback");
    EXPECT_EQ(PDX__MakePackageRootName("/x/y/"), root() / "Unpacked" / "Fallback");
    configure(root().string() + "/");
    EXPECT_STREQ(PDX_GetRootPath(), (root() / "Unpacked").c_str());

    fs::create_directories(root());
    ODX_UnpackAllPDX(root().string());
    EXPECT_TRUE(log.has("ODX: sync file system: 0"));
    EXPECT_FALSE(fs::exists(root() / "Unpacked"));
}

TEST_F(UnpackTest, DirectoryEntriesAfterTheirFilesAreCreatedFirst) {
    writeZip(root() / "Late.pdx", {{"sub/x.bin", "abc"}, {"sub/", ""}, {"top.bin", "t"}});
    EXPECT_TRUE(PDX_boUnpack((root() / "Late.pdx").string()));
    const fs::path pkg = root() / "Unpacked" / "Late.pdx";
    EXPECT_EQ(readFile(pkg / "sub" / "x.bin"), "abc");
    EXPECT_EQ(readFile(pkg / "top.bin"), "t");
}

TEST_F(UnpackTest, ArchivesWithEntriesLeavingThePackageDirectoryAreRefused) {
    const std::string absolute = "/tmp/kestrum_zipslip_" + std::to_string(getpid()) + ".txt";
    const std::string archive = (root() / "in" / "Evil.pdx").string();
    struct Case {
        std::string name;
        std::string line;
    } cases[] = {
        // Two entries that land on one file: which one is the package cannot be told.
        {"./ok/fine.txt", "PDX: " + archive + " holds more than one entry named ./ok/fine.txt"},
        {"ok//fine.txt", "PDX: " + archive + " holds more than one entry named ok//fine.txt"},
        {".unpacked-from", "PDX: refusing entry .unpacked-from: the unpacker keeps its own record under that name"},
        {"../../evil.txt", "PDX: refusing entry outside the package directory: ../../evil.txt"},
        {"ok/../../../evil2.txt", "PDX: refusing entry outside the package directory: ok/../../../evil2.txt"},
        {absolute, "PDX: refusing entry outside the package directory: /tmp/kestrum_zipslip_"},
        // A name too long for a path is refused, not cut to some other name.
        {std::string(5000, 'n'), "PDX: path of entry 1 too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        writeZip(root() / "in" / "Evil.pdx", {{"ok/fine.txt", "fine"}, {c.name, "x"}});
        EXPECT_FALSE(PDX_boUnpack((root() / "in" / "Evil.pdx").string()));
        EXPECT_EQ(log.lines(c.line).size(), 1u) << log.text();
        EXPECT_FALSE(fs::exists(root() / "Unpacked" / "Evil.pdx"));
        EXPECT_FALSE(fs::exists(root() / "evil.txt"));
        EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
        EXPECT_FALSE(fs::exists(root() / "evil2.txt"));
        EXPECT_FALSE(fs::exists(absolute));
        fs::remove(absolute);
    }
    // Nothing of the refused archives is left behind in the unpack root.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "Unpacked"), fs::directory_iterator()), 0);
}

TEST_F(UnpackTest, FailedExtractionLeavesNoPackageDirectory) {
    const fs::path archive = root() / "Broken.pdx";
    writeZip(archive, {{"a.bin", std::string(100000, 'a')}, {"b.bin", std::string(100000, 'b')}});
    corruptEntry(archive, "b.bin");
    EXPECT_FALSE(PDX_boUnpack(archive.string()));
    EXPECT_FALSE(fs::exists(root() / "Unpacked" / "Broken.pdx"));
    // No working directory is left either.
    for (const auto& e : fs::directory_iterator(root() / "Unpacked")) ADD_FAILURE() << e.path();
    EXPECT_TRUE(log.has("PDX: extraction of " + archive.string() + " failed, nothing unpacked"));

    // The next run tries again instead of taking the half-extracted archive as done.
    log.clear();
    EXPECT_FALSE(PDX_boUnpack(archive.string()));
    EXPECT_TRUE(log.has("PDX: Extracting " + archive.string()));

    writeFile(root() / "NoZip.pdx", "this is not a zip archive");
    log.clear();
    EXPECT_FALSE(PDX_boUnpack((root() / "NoZip.pdx").string()));
    EXPECT_TRUE(log.has("PDX: can't open zip archive: Not a zip archive"));
    EXPECT_FALSE(fs::exists(root() / "Unpacked" / "NoZip.pdx"));

    // Anything at the package path without a record of this archive is unpacked again.
    writeFile(root() / "Unpacked" / "Other.pdx", "");
    writeZip(root() / "x" / "Other.pdx", {{"a.bin", "A"}});
    log.clear();
    EXPECT_TRUE(PDX_boUnpack((root() / "x" / "Other.pdx").string()));
    EXPECT_TRUE(log.has("PDX: Extracting " + (root() / "x" / "Other.pdx").string()));
    EXPECT_EQ(readFile(root() / "Unpacked" / "Other.pdx" / "a.bin"), "A");
}

TEST_F(UnpackTest, PackageDirectoryFollowsItsArchive) {
    const fs::path archive = root() / "Cluster.pdx";
    const fs::path pkg = root() / "Unpacked" / "Cluster.pdx";
    // A corrupt archive leaves nothing; the good one put in its place is unpacked.
    writeZip(archive, {{"a.bin", std::string(100000, 'a')}});
    corruptEntry(archive, "a.bin");
    EXPECT_FALSE(PDX_boUnpack(archive.string()));
    EXPECT_FALSE(fs::exists(pkg));
    writeZip(archive, {{"a.bin", std::string(100000, 'a')}});
    EXPECT_TRUE(PDX_boUnpack(archive.string()));
    EXPECT_EQ(readFile(pkg / "a.bin"), std::string(100000, 'a'));

    // A package directory changed behind the archive's back still matches its record (only
    // the archive is compared), but a new archive replaces it.
    writeZip(archive, {{"a.bin", "new"}, {"b.bin", "B"}});
    log.clear();
    EXPECT_TRUE(PDX_boUnpack(archive.string()));
    EXPECT_TRUE(log.has("PDX: " + pkg.string() + " does not match its archive, unpacking again"));
    EXPECT_EQ(readFile(pkg / "a.bin"), "new");
    EXPECT_EQ(readFile(pkg / "b.bin"), "B");
    log.clear();
    EXPECT_TRUE(PDX_boUnpack(archive.string()));
    EXPECT_TRUE(log.has("PDX: Already unpacked: " + pkg.string()));

    // An unpacked total above the limit is refused before anything is written.
    PDX_vSetUnpackLimit(1000);
    writeZip(root() / "Big.pdx", {{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}});
    log.clear();
    EXPECT_FALSE(PDX_boUnpack((root() / "Big.pdx").string()));
    PDX_vSetUnpackLimit(PDX_DEFAULT_UNPACK_LIMIT);
    EXPECT_TRUE(log.has("PDX: " + (root() / "Big.pdx").string() +
                        " would unpack to 1200 bytes, more than the limit of 1000 bytes"));
    EXPECT_FALSE(fs::exists(root() / "Unpacked" / "Big.pdx"));
    // Only the finished package directories remain.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "Unpacked")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Cluster.pdx"});
}

TEST_F(UnpackTest, OnlyTheArchiveAsItIsNowIsEverFound) {
    const fs::path archive = root() / "Cluster.pdx";
    const fs::path pkg = root() / "Unpacked" / "Cluster.pdx";
    writeZip(archive, {{"FL_Old.odx-f", "<ODX/>"}});
    ASSERT_TRUE(PDX_boUnpack(archive.string()));

    // A changed archive that cannot be unpacked takes its old copy with it: the previous
    // package is never flashed in its place.
    writeZip(archive, {{"FL_New.odx-f", std::string(100000, 'n')}});
    corruptEntry(archive, "FL_New.odx-f");
    log.clear();
    EXPECT_FALSE(PDX_boUnpack(archive.string()));
    EXPECT_TRUE(log.has("PDX: removing " + pkg.string() + ": it does not match its archive"));
    EXPECT_FALSE(fs::exists(pkg));

    // Working directories of runs that were cut off: never searched; removed once their run is gone.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const fs::path dead = root() / "Unpacked" / (".Cluster.pdx.unpacking-" + std::to_string(child) + "-0");
    const fs::path alive = root() / "Unpacked" / ".Cluster.pdx.stale-1-3";  // init never ends
    // Not a process ID at all (beyond pid_t; cut to 32 bits it would be the ended child's):
    // never asked for, kept.
    const fs::path foreign =
        root() / "Unpacked" / (".Cluster.pdx.unpacking-" + std::to_string((int64_t{1} << 32) + child) + "-0");
    writeFile(dead / "FL_Old.odx-f", "<ODX/>");
    writeFile(alive / "FL_Old.odx-f", "<ODX/>");
    writeFile(foreign / "FL_Old.odx-f", "<ODX/>");
    OFMAN_vInit();
    EXPECT_EQ(OFMAN_u16FindFiles(root().string(), "FL_.*"), 0);
    OFMAN_vDeinit();
    PDX_vRemoveLeftoverWorkDirs();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(foreign));
}

// A run ended while it unpacks: its own working directories go, nothing more is unpacked, other
// runs' directories stay. In a child process, as the stop is for good.
TEST_F(UnpackTest, AbandonedUnpackingRemovesItsWorkingDirectoriesAndStops) {
    writeZip(root() / "Cluster.pdx", {{"data.bin", std::string(1000, 'x')}});
    PDX__CreateDir(PDX_GetRootPath());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The logger's writer thread is not in the child: its lines are dropped before its lock.
        LOG_vSetDiscard(true);
        const fs::path unpack = root() / "Unpacked";
        const fs::path own = unpack / (".Cluster.pdx.unpacking-" + std::to_string(getpid()) + "-7");
        const fs::path other = unpack / ".Cluster.pdx.unpacking-1-3";
        writeFile(own / "deep" / "data.bin", "part");
        writeFile(other / "data.bin", "part");
        PDX_vAbandonUnpacking();
        int failures = 0;
        failures += fs::exists(own) ? 1 : 0;
        failures += fs::exists(other) ? 0 : 2;
        failures += PDX_boUnpack((root() / "Cluster.pdx").string()) ? 4 : 0;
        failures += fs::exists(unpack / "Cluster.pdx") ? 8 : 0;
        for (const auto& e : fs::directory_iterator(unpack))
            if (e.path().filename().string().find(std::to_string(getpid())) != std::string::npos) failures |= 16;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 own left, 2 other removed, 4/8 unpacked after all, 16 new own directory";
}

TEST_F(UnpackTest, EntriesBeyondFourGiBAreMeasuredInFull) {
    // 5 GiB: cut to 32 bits it would be 1 GiB and pass the limit.
    writeFile(root() / "Huge.pdx", zip64Claiming(uint64_t{5} << 30));
    EXPECT_FALSE(PDX_boUnpack((root() / "Huge.pdx").string()));
    EXPECT_NE(log.text().find(" would unpack to 5368709120 bytes, more than the limit of "), std::string::npos) << log.text();
    EXPECT_FALSE(fs::exists(root() / "Unpacked" / "Huge.pdx"));
}

TEST_F(UnpackTest, AmbiguousOrOverclaimingDirectoriesAreRefusedBeforeTheLibraryReadsThem) {
    writeZip(root() / "Good.pdx", {{"a.bin", "A"}});
    const std::string good = readFile(root() / "Good.pdx");
    const std::string end = good.substr(good.size() - 22);
    ASSERT_EQ(end.compare(0, 4, std::string("PK\x05\x06", 4)), 0);
    std::string claiming = good;
    claiming[claiming.size() - 22 + 8] = claiming[claiming.size() - 22 + 10] = '\xE8';  // 1000 entries
    claiming[claiming.size() - 22 + 9] = claiming[claiming.size() - 22 + 11] = '\x03';
    const struct {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"Twice.pdx", good + end, "it has more than one end record"},
        {"Claiming.pdx", claiming, "its directory claims 1000 entries in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(root() / c.name, c.bytes);
        log.clear();
        EXPECT_FALSE(PDX_boUnpack((root() / c.name).string()));
        EXPECT_NE(log.text().find("PDX: can't open zip archive: " + c.reason), std::string::npos) << log.text();
        EXPECT_FALSE(fs::exists(root() / "Unpacked" / c.name));
    }
    EXPECT_TRUE(PDX_boUnpack((root() / "Good.pdx").string()));

    // A zip stored inside the archive as an attachment brings its own end record into the
    // archive's last 64 KiB; it is not the archive's and does not make it ambiguous.
    writeStoredZip(root() / "inner.zip", {{"readme.txt", "attached"}});
    const std::string inner = readFile(root() / "inner.zip");
    writeStoredZip(root() / "Attached.pdx", {{"a.bin", "A"}, {"attachment.zip", inner}});
    log.clear();
    EXPECT_TRUE(PDX_boUnpack((root() / "Attached.pdx").string())) << log.text();
    EXPECT_EQ(readFile(root() / "Unpacked" / "Attached.pdx" / "attachment.zip"), inner);
}

TEST_F(UnpackTest, CopiesGoWithTheirArchives) {
    const auto search = [](const fs::path& dir) {
        OFMAN_vInit();
        std::vector<std::string> found;
        for (uint16_t i = 0, n = OFMAN_u16FindFiles(dir.string(), "FL_.*"); i < n; ++i)
            found.push_back(fs::path(OFMAN_strGetODXFilePath(i)).filename().string());
        OFMAN_vDeinit();
        std::sort(found.begin(), found.end());
        return found;
    };
    const fs::path unpacked = root() / "Unpacked";
    writeZip(root() / "p" / "Cluster_0221.pdx", {{"FL_Cluster_0221.odx-f", "<ODX/>"}});
    ODX_UnpackAllPDX(root().string());
    EXPECT_EQ(search(root()), std::vector<std::string>{"FL_Cluster_0221.odx-f"});

    // 0221 replaced by 0222: the old copy goes, the new one is the only one found.
    fs::remove(root() / "p" / "Cluster_0221.pdx");
    writeZip(root() / "p" / "Cluster_0222.pdx", {{"FL_Cluster_0222.odx-f", "<ODX/>"}});
    log.clear();
    ODX_UnpackAllPDX(root().string());
    EXPECT_TRUE(log.has("PDX: removing " + (unpacked / "Cluster_0221.pdx").string() + ": its archive is gone"));
    EXPECT_FALSE(fs::exists(unpacked / "Cluster_0221.pdx"));
    EXPECT_EQ(search(root()), std::vector<std::string>{"FL_Cluster_0222.odx-f"});

    // Withdrawn: nothing of it is left to find, and a stamped copy whose archive is gone goes
    // too. A folder put there by hand (no stamp, no archive's name) stays run after run and is
    // searched, an archive inside it unpacked.
    fs::remove(root() / "p" / "Cluster_0222.pdx");
    writeFile(unpacked / "Gone.pdx" / ".unpacked-from", "size 1\n");
    writeFile(unpacked / "Gone.pdx" / "FL_Gone_0221.odx-f", "<ODX/>");
    writeFile(unpacked / "ByHand.pdx" / "FL_ByHand_0221.odx-f", "<ODX/>");
    writeZip(unpacked / "ByHand.pdx" / "Inner.pdx", {{"FL_Inner_0221.odx-f", "<ODX/>"}});
    for (int run = 0; run < 2; ++run) {
        ODX_UnpackAllPDX(root().string());
        EXPECT_EQ(search(root()), (std::vector<std::string>{"FL_ByHand_0221.odx-f", "FL_Inner_0221.odx-f"}));
    }
    EXPECT_EQ(readFile(unpacked / "ByHand.pdx" / "FL_ByHand_0221.odx-f"), "<ODX/>");
    EXPECT_FALSE(fs::exists(unpacked / "Cluster_0222.pdx"));
    EXPECT_FALSE(fs::exists(unpacked / "Gone.pdx"));
    fs::remove_all(unpacked / "ByHand.pdx");

    // One archive name in two folders: neither is unpacked, the copy of the first goes, both
    // paths are named.
    writeZip(root() / "a" / "Twin.pdx", {{"FL_Twin_0221.odx-f", "<ODX/>"}});
    ODX_UnpackAllPDX(root().string());
    ASSERT_TRUE(fs::exists(unpacked / "Twin.pdx"));
    writeZip(root() / "b" / "Twin.pdx", {{"FL_Twin_0222.odx-f", "<ODX/>"}});
    log.clear();
    ODX_UnpackAllPDX(root().string());
    const auto lines = log.lines("PDX: " + (root() / "").string());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find((root() / "a" / "Twin.pdx").string()), std::string::npos);
    EXPECT_NE(lines[0].find((root() / "b" / "Twin.pdx").string()), std::string::npos);
    EXPECT_NE(lines[0].find(" both unpack into " + (unpacked / "Twin.pdx").string() + ": neither is used"),
              std::string::npos);
    EXPECT_TRUE(log.has("PDX: removing " + (unpacked / "Twin.pdx").string() + ": more than one archive unpacks into it"));
    EXPECT_EQ(search(root()), std::vector<std::string>{});
}
