// Counts the events of one type published on the process-wide bus while it lives.
#pragma once

#include "events/event_bus.h"

namespace testsupport {

template <typename T>
struct EventCounter {
    int token = eventBus.newToken();
    int calls = 0;
    EventCounter() {
        eventBus.listen<T>(token, [this](const T&) {
            ++calls;
            return true;
        });
    }
    ~EventCounter() { eventBus.unlistenAll(token); }
    EventCounter(const EventCounter&) = delete;
    EventCounter& operator=(const EventCounter&) = delete;
};

}  // namespace testsupport
