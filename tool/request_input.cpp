#include "tool/request_input.h"

#include <cctype>
#include <stdexcept>
#include <string>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte: one or two hexadecimal digits, with or without a "0x" (or "0X") in front.
void AddToken(const std::string& token, std::vector<uint8_t>& request) {
    const bool prefixed = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
    const std::string digits = prefixed ? token.substr(2) : token;
    bool ok = digits.size() <= 2;
    int value = 0;
    for (char c : digits) {
        const int digit = HexValue(c);
        if (digit < 0) ok = false;
        if (ok) value = value * 16 + digit;
    }
    if (!ok) {
        std::string shown = token.size() > 40 ? token.substr(0, 40) + "..." : token;
        for (char& c : shown)
            if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
        throw std::runtime_error("invalid input token \"" + shown +
                                 "\": expected one or two hexadecimal digits, optionally after 0x");
    }
    request.push_back(static_cast<uint8_t>(value));
}

}  // namespace

std::vector<uint8_t> ReadRequest(FILE* in) {
    std::vector<uint8_t> request;
    std::string token;
    for (int c = fgetc(in);; c = fgetc(in)) {
        if (c == EOF || std::isspace(c)) {
            if (!token.empty()) AddToken(token, request);
            token.clear();
            if (c == EOF) break;
        } else if (token.size() < 64) {
            // A longer token is refused anyway and shown cut: do not let one grow with the input.
            token += static_cast<char>(c);
        }
    }
    if (request.empty()) throw std::runtime_error("no request on standard input");
    return request;
}
