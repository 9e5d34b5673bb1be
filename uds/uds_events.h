// Events of the UDS engine and its transfer routines on the process-wide bus, for an
// in-process observer (status display, run record). Listeners run on the publishing thread
// (the tester-present thread too, for UdsCommandTransmitted) and must not block.
#pragma once

#include <cstdint>

// A request was handed to the transport (each repetition too).
struct UdsCommandTransmitted {};

// The ECU accepted one TransferData request of a download: the bytes of data it carried.
struct UdsTransferDataAccepted {
    uint32_t bytes;
};

void UDS_NotifyCommandTransmitted();
void UDS_NotifyTransferDataAccepted(uint32_t bytes);
