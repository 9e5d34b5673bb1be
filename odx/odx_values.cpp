// Strict number and hex readers for package values.
#include "odx/odx_values.h"

#include <cstring>
#include <vector>

namespace {

// Value of each character as a hex digit, -1 for anything else (NUL included).
struct HexTable {
    int8_t v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(i);
        for (int i = 0; i < 6; ++i) {
            v['a' + i] = static_cast<int8_t>(10 + i);
            v['A' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
constexpr HexTable kHex;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool ODX_boParseU32(const char* text, bool hex, uint32_t* value) {
    if (text == nullptr) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (isSpace(*p)) ++p;
    if (hex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && kHex.v[p[2]] >= 0) p += 2;
    const unsigned base = hex ? 16 : 10;
    uint64_t v = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const int d = kHex.v[*p];
        if (d < 0 || static_cast<unsigned>(d) >= base) break;
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    while (isSpace(*p)) ++p;
    if (digits == 0 || *p != '\0') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Byte-pair tables: the high and the low digit's contribution, 0x100 for a character that is
// not a hex digit, so that one OR over a run of bytes tells whether all were valid.
struct PairTables {
    uint16_t hi[256];
    uint16_t lo[256];
    constexpr PairTables() : hi(), lo() {
        for (int i = 0; i < 256; ++i) {
            const int v = HexTable().v[i];
            hi[i] = v < 0 ? 0x100 : static_cast<uint16_t>(v << 4);
            lo[i] = v < 0 ? 0x100 : static_cast<uint16_t>(v);
        }
    }
};
constexpr PairTables kPairs;

// One entry per two characters as they lie in memory (a 16-bit load): the byte they
// encode, or 0x100 when one of them is not a hex digit. 128 KiB, built on first use.
const uint16_t* pairTable() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(65536);
        for (unsigned a = 0; a < 256; ++a) {
            for (unsigned b = 0; b < 256; ++b) {
                unsigned char two[2] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
                uint16_t index;
                std::memcpy(&index, two, 2);
                t[index] = static_cast<uint16_t>(kPairs.hi[a] | kPairs.lo[b]);
            }
        }
        return t;
    }();
    return table.data();
}

ODX_tenHexResult ODX_enDecodeHex(const char* text, uint8_t* out, size_t want, size_t* position) {
    const unsigned char* const start = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = start;
    const int8_t* t = kHex.v;
    size_t i = 0;
    // Runs of 64 bytes without a branch per byte. A run is only read once memchr (which
    // stops at the first match) has shown it holds no NUL, so the text's end is never passed;
    // a run with a bad character is left to the exact loop below.
    constexpr size_t kRun = 64;
    const uint16_t* pairs = pairTable();
    // Exact decoding, one byte at a time, up to until; false at the first bad character.
    const auto exact = [&](size_t until) {
        for (; i < until; ++i, p += 2) {
            const int a = t[p[0]];
            if (a < 0) return false;
            const int b = t[p[1]];
            if (b < 0) {
                ++p;
                return false;
            }
            out[i] = static_cast<uint8_t>((a << 4) | b);
        }
        return true;
    };
    // The first run is decoded exactly: when out is the text itself (decoding in place),
    // a run written before its check fails must not overwrite characters still to be read.
    if (exact(want < kRun ? want : kRun)) {
        // Runs of 64 bytes without a branch per byte. A run is only read once memchr (which
        // stops at the first match) has shown it holds no NUL, so the text's end is never
        // passed; a run with a bad character is left to the exact loop.
        while (i + kRun <= want && std::memchr(p, '\0', 2 * kRun) == nullptr) {
            unsigned bad = 0;
            for (size_t k = 0; k < kRun; ++k) {
                uint16_t two;
                std::memcpy(&two, p + 2 * k, 2);
                const unsigned v = pairs[two];
                bad |= v;
                out[i + k] = static_cast<uint8_t>(v);
            }
            if (bad & 0x100) break;
            i += kRun;
            p += 2 * kRun;
        }
        exact(want);
    }
    // i counts whole bytes done; p may stand on the second digit of a stopped pair.
    if (i == want && p == start + 2 * want) {
        *position = 2 * want;
        if (*p == '\0') return want == 0 ? ODX_tenHexResult::Empty : ODX_tenHexResult::Ok;
        const unsigned char* q = p;
        while (t[*q] >= 0) ++q;
        if (*q != '\0') {
            *position = static_cast<size_t>(q - start);
            return ODX_tenHexResult::BadChar;
        }
        if ((q - start) % 2 != 0) {
            *position = static_cast<size_t>(q - start);
            return ODX_tenHexResult::Odd;
        }
        return ODX_tenHexResult::TooLong;
    }
    // Stopped early: find the exact character that ended the digits.
    const unsigned char* q = start + 2 * i;
    while (t[*q] >= 0) ++q;
    *position = static_cast<size_t>(q - start);
    if (*q != '\0') return ODX_tenHexResult::BadChar;
    if (q == start) return ODX_tenHexResult::Empty;
    return (q - start) % 2 != 0 ? ODX_tenHexResult::Odd : ODX_tenHexResult::TooShort;
}

namespace {

// Walks hex text of byte pairs, white space allowed between pairs (not inside one); writes
// the bytes to out when it is not null. Returns the byte count; *complete tells whether the
// whole text was used and held at least one byte.
size_t szWalkHex(const char* text, uint8_t* out, bool* complete) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    for (;;) {
        while (isSpace(*p)) ++p;
        const int a = kHex.v[p[0]];
        if (a < 0) break;
        const int b = kHex.v[p[1]];
        if (b < 0) {
            *complete = false;
            return n;
        }
        if (out != nullptr) out[n] = static_cast<uint8_t>((a << 4) | b);
        ++n;
        p += 2;
    }
    *complete = *p == '\0' && n > 0;
    return n;
}

}  // namespace

size_t ODX_szHexBytes(const char* text, bool* complete) { return szWalkHex(text, nullptr, complete); }

size_t ODX_szDecodeAllHex(const char* text, uint8_t* out) {
    bool complete = false;
    return szWalkHex(text, out, &complete);
}

const char* ODX_pcHexResultText(ODX_tenHexResult r) {
    switch (r) {
        case ODX_tenHexResult::Ok: return "ok";
        case ODX_tenHexResult::BadChar: return "a character that is not a hex digit";
        case ODX_tenHexResult::Odd: return "an odd number of hex digits";
        case ODX_tenHexResult::TooShort: return "fewer hex digits than its size";
        case ODX_tenHexResult::TooLong: return "more hex digits than its size";
        case ODX_tenHexResult::Empty: return "no hex digits";
    }
    return "?";
}
