// Which request a received UDS message answers, by service identifier: the engine checks its
// answers with it and the DoIP interface files answers by it. It sits beside the transport
// seam (uds/uds_transport.h) and is header only, so that a transport below the engine uses it
// without linking against the engine.
#pragma once

#include <cstdint>

#include "logging/log.h"

// Classification of one received message.
struct UDS_tstResponseHeader {
    uint8_t u8ServiceId;  // request's service id; rejected service of a 0x7F answer; 0xFF malformed
    uint8_t u8Positive;   // 1 positive answer, else 0
    uint8_t u8Nrc;        // negative response code, 0xFF when none
    uint8_t u8Reserved;
};

// Positive answer: its first byte without bit 0x40; negative answer (0x7F): its second byte
// and code. An empty message or a negative one shorter than 3 bytes is malformed (logged).
inline UDS_tstResponseHeader UDS_GetResponseHeader(const uint8_t* message, long length) {
    UDS_tstResponseHeader h = {0xFF, 0, 0xFF, 0};
    if (message == nullptr || length <= 0) {
        LOG_vError("UDS: Illegal response length %ld", length);
        return h;
    }
    if (message[0] != 0x7F) {
        h.u8ServiceId = static_cast<uint8_t>(message[0] & ~0x40);
        h.u8Positive = 1;
        return h;
    }
    if (length < 3) {
        LOG_vError("UDS: Illegal negative response length %ld", length);
        return h;
    }
    h.u8ServiceId = message[1];
    h.u8Nrc = message[2];
    return h;
}
