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

bool isSpace(unsigned char c) { return ODX_boIsSpace(c); }

}  // namespace

std::string ODX_strTrimmed(const char* text) {
    if (text == nullptr) return std::string();
    const char* b = text;
    while (isSpace(static_cast<unsigned char>(*b))) ++b;
    const char* e = b + std::strlen(b);
    while (e > b && isSpace(static_cast<unsigned char>(e[-1]))) --e;
    return std::string(b, e);
}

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

// Decodes one run of 128 characters (all known to be non-NUL) into 64 bytes; false when one
// of them is not a hex digit (the bytes written are then meaningless).
inline bool boDecodeRun(const unsigned char* p, uint8_t* out, const uint16_t* pairs) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight characters at a time in a 64-bit word: digits and letters are told apart with
    // per-byte range checks (all bytes below 0x80, so no carry crosses a byte), the nibbles
    // are joined in pairs and the four result bytes packed together.
    (void)pairs;
    constexpr uint64_t k80 = 0x8080808080808080ull;
    constexpr uint64_t k01 = 0x0101010101010101ull;
    uint64_t bad = 0;
    for (size_t k = 0; k < 64; k += 4) {
        uint64_t x;
        std::memcpy(&x, p + 2 * k, 8);
        const uint64_t lower = x | (0x20 * k01);
        const uint64_t digit = (x + (0x80 - 0x30) * k01) & ~(x + (0x80 - 0x3A) * k01) & k80;
        const uint64_t alpha = (lower + (0x80 - 0x61) * k01) & ~(lower + (0x80 - 0x67) * k01) & k80;
        bad |= (x & k80) | ((digit | alpha) ^ k80);
        const uint64_t v = (x & (0x0F * k01)) + (alpha >> 7) * 9;
        uint64_t t = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFull;
        t = (t | (t >> 8)) & 0x0000FFFF0000FFFFull;
        t = (t | (t >> 16)) & 0x00000000FFFFFFFFull;
        const uint32_t four = static_cast<uint32_t>(t);
        std::memcpy(out + k, &four, 4);
    }
    return bad == 0;
#else
    unsigned bad = 0;
    for (size_t k = 0; k < 64; ++k) {
        uint16_t two;
        std::memcpy(&two, p + 2 * k, 2);
        const unsigned v = pairs[two];
        bad |= v;
        out[k] = static_cast<uint8_t>(v);
    }
    return (bad & 0x100) == 0;
#endif
}

ODX_tenHexResult ODX_enDecodeHex(const char* text, uint8_t* out, size_t want, size_t* position) {
    const unsigned char* const start = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = start;
    const int8_t* t = kHex.v;
    size_t i = 0;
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
            if (!boDecodeRun(p, out + i, pairs)) break;
            i += kRun;
            p += 2 * kRun;
        }
        exact(want);
    }
    // i counts whole bytes done; the digits run on from the first byte not decoded.
    const unsigned char* q = start + 2 * i;
    while (t[*q] >= 0) ++q;
    return ODX_enHexOutcome(static_cast<size_t>(q - start), *q != '\0', want, position);
}

ODX_tenHexResult ODX_enHexOutcome(size_t digits, bool more, size_t want, size_t* position) {
    *position = digits;
    if (more) return ODX_tenHexResult::BadChar;
    if (digits == 2 * want) return want == 0 ? ODX_tenHexResult::Empty : ODX_tenHexResult::Ok;
    if (digits == 0) return ODX_tenHexResult::Empty;
    if (digits % 2 != 0) return ODX_tenHexResult::Odd;
    if (digits < 2 * want) return ODX_tenHexResult::TooShort;
    // Too many digits: the position is where the wanted ones end.
    *position = 2 * want;
    return ODX_tenHexResult::TooLong;
}

size_t ODX_szDecodeHexPairs(const char* text, size_t len, uint8_t* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const uint16_t* pairs = pairTable();
    constexpr size_t kRun = 64;
    size_t i = 0;
    // Whole runs while they are all hex digits; the run that is not is done again exactly.
    while (2 * (i + kRun) <= len && boDecodeRun(p + 2 * i, out + i, pairs)) i += kRun;
    for (; 2 * i + 1 < len; ++i) {
        const int a = kHex.v[p[2 * i]];
        const int b = kHex.v[p[2 * i + 1]];
        if (a < 0 || b < 0) break;
        out[i] = static_cast<uint8_t>((a << 4) | b);
    }
    return i;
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
