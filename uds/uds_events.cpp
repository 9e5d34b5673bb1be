// Publishing of the engine's data-carrying events; with no listener a publish does nothing.
#include "uds/uds_events.h"

#include "events/event_bus.h"

void UDS_NotifyCommandTransmitted() { eventBus.notify(UdsCommandTransmitted{}); }

void UDS_NotifyRequestSent(const uint8_t* request, uint32_t length) {
    eventBus.notify(UdsRequestSent{request, length});
}

void UDS_NotifyAnswerReceived(uint8_t sid, int result, const uint8_t* answer, uint16_t length) {
    eventBus.notify(UdsAnswerReceived{sid, result, answer, length});
}
