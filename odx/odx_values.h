// Strict readers for the numbers and hex byte fields of an ODX-F document. Every value from a
// package is untrusted: a reader accepts a text only when all of it is a number (or hex
// bytes) that fits its field, and otherwise says why not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads an unsigned number of at most 32 bits: decimal, or hexadecimal (an optional "0x"
// prefix) when hex is true. White space around the number is allowed; signs, blanks inside,
// other characters and values above 0xFFFFFFFF are refused.
bool ODX_boParseU32(const char* text, bool hex, uint32_t* value);

// The text without the XML white space (blanks, tabs, line breaks) around it.
std::string ODX_strTrimmed(const char* text);
// True for XML white space.
inline bool ODX_boIsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Outcome of decoding hex text into bytes.
enum class ODX_tenHexResult {
    Ok,
    BadChar,   // a character that is not a hex digit at *position
    Odd,       // an odd number of hex digits
    TooShort,  // fewer digits than wanted
    TooLong,   // more digits than wanted
    Empty,     // no digits at all
};

// Decodes exactly want bytes from the NUL-terminated text into out (room for want bytes) in
// one pass: two hex digits per byte, nothing else. *position receives the offset of the
// first character that is not used (a bad character, or where the text ended or went on).
// out may be the text itself: the bytes are then decoded in place (on failure the text's
// beginning is overwritten).
ODX_tenHexResult ODX_enDecodeHex(const char* text, uint8_t* out, size_t want, size_t* position);

// The outcome of decoding want bytes from a text that begins with `digits` hex digits, which
// end the text or are followed by another character (more); *position as ODX_enDecodeHex.
ODX_tenHexResult ODX_enHexOutcome(size_t digits, bool more, size_t want, size_t* position);

// Decodes hex digit pairs from the len characters of text (no terminator needed) into out
// until the text ends or a pair holds a character that is not a hex digit; returns the bytes
// written (two characters each). A last lone digit is left unused.
size_t ODX_szDecodeHexPairs(const char* text, size_t len, uint8_t* out);

// Counts the bytes a text of hex byte pairs decodes to (white space allowed between pairs,
// stops at the first other character); *complete tells whether all of the text was used and
// held at least one byte.
size_t ODX_szHexBytes(const char* text, bool* complete);

// Decodes a whole hex text of unknown length into out (room for ODX_szHexBytes bytes).
size_t ODX_szDecodeAllHex(const char* text, uint8_t* out);

// A short reason for a hex result, for log lines.
const char* ODX_pcHexResultText(ODX_tenHexResult r);

// True when value fits into a field of the given number of bytes (0 to 8 bytes; 0 fits only 0).
inline bool ODX_boFitsBytes(uint64_t value, unsigned bytes) {
    return bytes >= 8 || (bytes == 0 ? value == 0 : value < (uint64_t{1} << (8 * bytes)));
}
