/*
 * Feeds text to ReadRequest through a temporary FILE* and checks, case by case, either the bytes
 * it returns or the exact text of the runtime_error it throws. Each case starts with an empty
 * vector, so a refused input must leave the request empty.
 */
#include "tool/request_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// The request read from `text`, or the refusal's text.
std::string ParseText(const std::string& text, std::vector<uint8_t>& request) {
    // The text goes into a tmpfile that is rewound, so ReadRequest reads it from the start just as
    // it would read standard input. When ReadRequest throws, the assignment to request never
    // happens and the refusal's text is returned; on success the returned string is empty.
    FILE* in = tmpfile();
    EXPECT_NE(in, nullptr);
    fputs(text.c_str(), in);
    rewind(in);
    std::string error;
    try {
        request = ReadRequest(in);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    fclose(in);
    return error;
}

// Tokens may be split by spaces, tabs or newlines. Each token is one or two hex digits in either
// case, optionally after 0x or 0X, so "a" gives 0x0A and "22F187" is refused as a single token. A
// long bad token is cut in the message: 60 'A's show as 40 'A's followed by "...". Input that is
// empty or only whitespace gets its own error.
TEST(ReadRequest, TableOfInputs) {
    const std::string bad = "invalid input token ";
    const std::string digits = ": expected one or two hexadecimal digits, optionally after 0x";
    struct Case {
        std::string input;
        std::vector<uint8_t> expected;
        std::string error;  // empty: accepted
    } cases[] = {
        {"22 F1 87", {0x22, 0xF1, 0x87}, ""},
        {"22 f1 87\n", {0x22, 0xF1, 0x87}, ""},
        {"10 a\t3E\n\n 00", {0x10, 0x0A, 0x3E, 0x00}, ""},
        {"22F187", {}, bad + "\"22F187\"" + digits},
        {"-22 F1 87", {}, bad + "\"-22\"" + digits},
        {"0x22 0xF1 0x87", {0x22, 0xF1, 0x87}, ""},
        {"0X2e 0xf1 5A 0x0", {0x2E, 0xF1, 0x5A, 0x00}, ""},
        {"0x", {}, bad + "\"0x\"" + digits},
        {"0x123", {}, bad + "\"0x123\"" + digits},
        {"0xG1", {}, bad + "\"0xG1\"" + digits},
        {"x10", {}, bad + "\"x10\"" + digits},
        {"00x1", {}, bad + "\"00x1\"" + digits},
        {"22 G1", {}, bad + "\"G1\"" + digits},
        {"22 F1 87 zz", {}, bad + "\"zz\"" + digits},
        {std::string(60, 'A'), {}, bad + "\"" + std::string(40, 'A') + "...\"" + digits},
        {"", {}, "no request on standard input"},
        {"   \n", {}, "no request on standard input"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> request;
        EXPECT_EQ(ParseText(c.input, request), c.error) << "input '" << c.input << "'";
        EXPECT_EQ(request, c.expected) << "input '" << c.input << "'";
    }
}

}  // namespace
