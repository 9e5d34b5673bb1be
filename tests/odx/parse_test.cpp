// Opening a document: what a file that is not XML leaves in the log.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "odx/odx_internal.h"
#include "odx/odx_test_support.h"

using namespace odxtest;

namespace {

using ParseTest = OdxTest;

}  // namespace

// Every control character is an error of its own: the first ten are logged, then how many
// more there were, so that a broken file tells what is wrong without flooding the log.
TEST_F(ParseTest, ErrorsOfOneDocumentAreBounded) {
    TempDir dir;
    const std::string path = (dir.path() / "broken.odx-f").string();
    std::ofstream(path) << "<ODX>" << std::string(100, '\x01') << "</ODX>";
    EXPECT_EQ(ODX__pstOpenODXDocument(path.c_str()), nullptr);
    const auto errors = log.lines("ODX: XML");
    ASSERT_EQ(errors.size(), 11u);
    EXPECT_EQ(errors.back().rfind("ODX: XML " + path + ": ", 0), 0u) << errors.back();
    EXPECT_NE(errors.back().find(" more errors not logged"), std::string::npos);
    // Later errors (of another document, or of a query) are logged again.
    log.clear();
    const std::string other = (dir.path() / "other.odx-f").string();
    std::ofstream(other) << "<ODX>\x01</ODX>";
    EXPECT_EQ(ODX__pstOpenODXDocument(other.c_str()), nullptr);
    EXPECT_EQ(log.lines("ODX: XML").size(), 1u);
}
