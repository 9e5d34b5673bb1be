// Data-carrying events of the UDS engine on the process-wide bus, for an in-process observer
// (status display, run report) that follows the run from the requests it sends. The byte
// pointers are valid only while the event is delivered; a listener copies what it keeps.
// Listeners run on the sending thread (the tester-present thread too) and must not block.
#pragma once

#include <cstdint>

// A request was handed to the transport (each repetition too); the empty form for observers
// that only count.
struct UdsCommandTransmitted {};
struct UdsRequestSent {
    const uint8_t* request;
    uint32_t length;
};

// The engine's verdict on a request: its result (UDS_tenResult) and the answer received.
struct UdsAnswerReceived {
    uint8_t sid;
    int result;
    const uint8_t* answer;
    uint16_t length;
};

void UDS_NotifyCommandTransmitted();
void UDS_NotifyRequestSent(const uint8_t* request, uint32_t length);
void UDS_NotifyAnswerReceived(uint8_t sid, int result, const uint8_t* answer, uint16_t length);
