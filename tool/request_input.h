// Reading the UDS request of the send/receive tool from a stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Reads the whole input as bytes written as tokens of one or two hexadecimal digits separated
// by white space, with or without "0x" in front ("10", "3e", "0x10"). Anything else ("22F187",
// "0x123", "-22", "G1") is refused, so a request the user did not type can never be sent: throws
// std::runtime_error "invalid input token \"<token>\": expected one or two hexadecimal digits,
// optionally after 0x", or "no request on standard input" when there are no tokens at all.
std::vector<uint8_t> ReadRequest(FILE* in);
