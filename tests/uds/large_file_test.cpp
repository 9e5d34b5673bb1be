// Data files of 2 GiB and more (sparse, so they cost no disk space): they are opened and
// measured by their whole size on every build, 32-bit ones included, and refused or accepted
// by it exactly as on a 64-bit machine.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "uds_fixture.h"

using namespace udstest;

namespace {

// A sparse file of `size` bytes, all zero; empty path if the file system refuses it.
std::string SparseFile(const std::string& name, uint64_t size) {
    const std::string path = ::testing::TempDir() + name + "_" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    if (!ok) {
        std::remove(path.c_str());
        return {};
    }
    return path;
}

}  // namespace

// 4 GiB + 20 bytes against a requested length of 20: the low 32 bits agree, the size does not.
TEST_F(UdsTest, FileBeyond4GiBIsRefusedByItsWholeSize) {
    const std::string path = SparseFile("uds_4g_plus", (uint64_t{1} << 32) + 20);
    ASSERT_FALSE(path.empty()) << "cannot create a sparse file in " << ::testing::TempDir();
    EXPECT_FALSE(UDS_boTransferChunks(FileSource(path, 20).source(), 20, 10));
    EXPECT_TRUE(Has("UDS: file " + path + " has size 4294967316 but requested were 20"))
        << "refused for its size (logged in full), not as unreadable";
    EXPECT_FALSE(Has("UDS: Can't open file " + path));
    EXPECT_FALSE(Has("UDS: Failed to fstat file " + path));
    EXPECT_TRUE(tr.sent.empty());
    std::remove(path.c_str());
}

// The largest length a download can name, 4 GiB - 1, with a file of that size: accepted and
// read; the ECU's refusal of the first block ends the transfer.
TEST_F(UdsTest, FileOfTheLargestLengthIsAcceptedAndRead) {
    const uint32_t length = 0xFFFFFFFFu;
    const std::string path = SparseFile("uds_4g_minus", length);
    ASSERT_FALSE(path.empty()) << "cannot create a sparse file in " << ::testing::TempDir();
    tr.ExpectPhy(H("36 01 00 00 00 00 00 00 00 00 00 00"), {{H("7F 36 72")}});
    EXPECT_FALSE(UDS_boTransferChunks(FileSource(path, length).source(), length, 10));
    EXPECT_FALSE(Has("UDS: file " + path + " has size "));
    EXPECT_TRUE(Has("UDS: TDB Number of Blocks to Transmit: 429496730"));
    EXPECT_TRUE(Has("UDS: TDB Transfer Failed BlockNo:1/429496730 BlockSequenceCounter:1 Size:0x000A"));
    EXPECT_EQ(tr.sent.size(), 1u);
    std::remove(path.c_str());
}
