// Reading a download's bytes chunk by chunk: the same bytes from memory and from a data file,
// never a byte beyond the block's size. (A data file of another size and one that cannot be
// opened: the download tests of tests/uds.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "odx/odx_flashcmd.h"
#include "odx_test_support.h"

using namespace odxtest;

TEST(BlockReader, ReadsTheBlockInChunksAndNothingBeyondIt) {
    TempDir dir;
    const std::string content = "0123456789";
    std::string path = (dir.path() / "block.bin").string();
    writeFile(path, content);
    std::vector<uint8_t> bytes(content.begin(), content.end());
    const uint32_t size = static_cast<uint32_t>(content.size());

    struct Case {
        const char* name;
        ODX_tstBlockData data;
    } cases[] = {
        {"memory", {ODX_DATA_MEMORY, bytes.data(), nullptr, size}},
        {"file", {ODX_DATA_FILE, nullptr, &path[0], size}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ODX_tstBlockReader reader;
        reader.pstData = &c.data;
        ASSERT_TRUE(ODX_boOpenBlockData(&reader));
        std::string got;
        uint8_t chunk[4];
        for (uint32_t left = size; left > 0;) {
            const uint32_t n = left < sizeof chunk ? left : sizeof chunk;
            ASSERT_TRUE(ODX_boReadBlockData(&reader, chunk, n));
            got.append(reinterpret_cast<const char*>(chunk), n);
            left -= n;
        }
        EXPECT_EQ(got, content);
        EXPECT_FALSE(ODX_boReadBlockData(&reader, chunk, 1)) << "a read past the block's size";
        ODX_vCloseBlockData(&reader);
        ODX_vCloseBlockData(&reader);  // closing twice does no harm
    }
}
