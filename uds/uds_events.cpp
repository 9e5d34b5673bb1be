// Publishing of the engine's events; with no listener a publish does nothing.
#include "uds/uds_events.h"

#include "events/event_bus.h"

void UDS_NotifyCommandTransmitted() { eventBus.notify(UdsCommandTransmitted{}); }

void UDS_NotifyTransferDataAccepted(uint32_t bytes) { eventBus.notify(UdsTransferDataAccepted{bytes}); }
