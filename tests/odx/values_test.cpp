// Strict package value readers: numbers that fit 32 bits, hex byte fields decoded exactly.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "odx/odx_values.h"

namespace {

// Writes each byte as two digits, high nibble first; lower picks a-f over A-F, e.g. 0xAB gives AB
// or ab.
std::string toHex(const std::vector<uint8_t>& bytes, bool lower) {
    const auto digit = [lower](unsigned d) { return static_cast<char>(d < 10 ? '0' + d : (lower ? 'a' : 'A') + d - 10); };
    std::string s;
    for (uint8_t b : bytes) {
        s += digit(b >> 4);
        s += digit(b & 15u);
    }
    return s;
}

// Hex mode takes an optional 0x and surrounding whitespace, but no inner space or sign. Decimal
// mode takes digits only, so signs, exponents, hex letters and the empty string fail. Both modes
// reject values past 0xFFFFFFFF, e.g. 100000000 in hex and 4294967296 in decimal.
TEST(OdxValues, NumbersMustFitThirtyTwoBits) {
    struct Case {
        const char* text;
        bool hex;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x00A00000", true, true, 0xA00000}, {"A00000", true, true, 0xA00000}, {" ffffffff\n", true, true, 0xFFFFFFFF},
        {"100000000", true, false, 0},        {"-1", true, false, 0},          {"0x", true, false, 0},
        {"12 34", true, false, 0},            {"4294967295", false, true, 4294967295u},
        {"4294967296", false, false, 0},      {"99999999999999999999", false, false, 0},
        {"-1", false, false, 0},              {"+1", false, false, 0},         {"1e3", false, false, 0},
        {"", false, false, 0},                {"0A", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t v = 0;
        EXPECT_EQ(ODX_boParseU32(c.text, c.hex, &v), c.ok);
        // The output is compared only on success; what a failed parse leaves in v is not checked.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(OdxValues, HexDecodingIsExactForEveryByteAndEveryBadCharacter) {
    // A fixed seed keeps the random bytes the same on every run.
    std::mt19937 rng(7);
    // Sizes around the run length, all byte values, both cases; also decoded in place.
    for (size_t size : {1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 1000u}) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        for (bool lower : {false, true}) {
            const std::string text = toHex(bytes, lower);
            std::vector<uint8_t> out(size);
            size_t pos = 0;
            ASSERT_EQ(ODX_enDecodeHex(text.c_str(), out.data(), size, &pos), ODX_tenHexResult::Ok) << size;
            EXPECT_EQ(out, bytes);
            // Here the output buffer is the input text itself. Output byte i overwrites text
            // position i, which lies at or before the pair 2i, 2i+1 it is decoded from.
            std::string inPlace = text;
            ASSERT_EQ(ODX_enDecodeHex(inPlace.c_str(), reinterpret_cast<uint8_t*>(&inPlace[0]), size, &pos),
                      ODX_tenHexResult::Ok);
            // Only the first size characters hold decoded bytes; the rest of the string is still
            // hex text.
            EXPECT_EQ(std::vector<uint8_t>(inPlace.begin(), inPlace.begin() + static_cast<long>(size)), bytes);
        }
    }
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // 1024 characters covering all 256 byte values, first in upper and then in lower case.
    const std::string good = toHex(all, false) + toHex(all, true);
    // Character 0 is skipped, since it would end the C string early rather than act as a bad
    // character.
    for (int c = 1; c < 256; ++c) {
        if (std::isxdigit(c)) continue;
        // The positions cover both halves of a pair, the middle and the very last character
        // (1023); pos must report the exact character index.
        for (size_t at : {size_t{0}, size_t{1}, size_t{130}, size_t{255}, size_t{700}, good.size() - 1}) {
            std::string text = good;
            text[at] = static_cast<char>(c);
            std::vector<uint8_t> out(good.size() / 2);
            size_t pos = 0;
            ASSERT_EQ(ODX_enDecodeHex(text.c_str(), out.data(), out.size(), &pos), ODX_tenHexResult::BadChar)
                << c << " at " << at;
            EXPECT_EQ(pos, at);
            // In place the bad character is found at the same position.
            ASSERT_EQ(ODX_enDecodeHex(text.c_str(), reinterpret_cast<uint8_t*>(&text[0]), out.size(), &pos),
                      ODX_tenHexResult::BadChar);
            EXPECT_EQ(pos, at);
        }
    }
    // Worked positions: an odd length reports the length itself (7, and 9 for 001122334, where odd
    // wins over too long). Too short reports where the text ended (6 of the 8 needed), and too
    // long reports where the wanted 4 bytes end (8).
    struct Case {
        const char* text;
        size_t want;
        ODX_tenHexResult result;
        size_t position;
    } cases[] = {
        {"", 4, ODX_tenHexResult::Empty, 0},      {"0011223", 4, ODX_tenHexResult::Odd, 7},
        {"001122", 4, ODX_tenHexResult::TooShort, 6}, {"0011223344", 4, ODX_tenHexResult::TooLong, 8},
        {"001122334", 4, ODX_tenHexResult::Odd, 9},   {"00112233 ", 4, ODX_tenHexResult::BadChar, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out(c.want);
        size_t pos = 0;
        EXPECT_EQ(ODX_enDecodeHex(c.text, out.data(), c.want, &pos), c.result);
        EXPECT_EQ(pos, c.position);
    }
    // The byte counter skips whitespace between pairs. 0A 0B\n0C counts 3 complete bytes, 0A0
    // counts 1 with a digit left over, and 0 A splits a pair and counts none.
    bool complete = false;
    EXPECT_EQ(ODX_szHexBytes("0A 0B\n0C", &complete), 3u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(ODX_szHexBytes("0A0", &complete), 1u);
    EXPECT_FALSE(complete);
    EXPECT_EQ(ODX_szHexBytes("0 A", &complete), 0u);
    EXPECT_FALSE(complete);
}

}  // namespace
