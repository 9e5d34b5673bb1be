// The send/receive tool's request reader on arbitrary standard input.
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "tool/request_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in == nullptr) return 0;
    try {
        const auto request = ReadRequest(in);
        if (request.size() > size) __builtin_trap();
    } catch (const std::runtime_error&) {
        // Malformed or empty input is refused with a message: the documented outcome.
    }
    fclose(in);
    return 0;
}
