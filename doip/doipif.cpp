// The flasher's DoIP interface: the eight transport operations over the DoIP channel, the
// acknowledgement wait, the per-sender answer queues and the connection restore.
#include "doip/doipif.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>

#include "doip/doip_internal.h"
#include "events/event_bus.h"
#include "events/subscription.h"
#include "events/wake_word.h"
#include "logging/log.h"
#include "uds/uds_service_id.h"

uint16_t DOIPIF_PhysicalTargetAddress = 0x1014;
uint16_t DOIPIF_FunctionalTargetAddress = 0xE400;

namespace {

constexpr int kAckWaitMs = 3000;

// Wakes readers when an answer has been queued. A reader notes the word before it looks at
// its queue and waits while it is unchanged: an answer queued in between is not missed, and one
// reader never consumes the wake-up meant for another (the main thread and the tester-present
// thread read at the same time).
struct Event {
    WakeWord queued;  // changed once per answer queued (and to make abandoned waits look again)
};
Event s_cv;

// Fixed ring of N messages; all operations run under mtxServices.
template <typename T, size_t N>
class Fifo {
public:
    // false when the ring is full (the message is dropped).
    bool put(const T& message) {
        if (++count > static_cast<int32_t>(N)) {
            --count;
            return false;
        }
        Slot& slot = slots[writeIndex++ % N];
        try {
            slot.message = message;
        } catch (const std::bad_alloc&) {
            slot.state = 2;
            throw;
        }
        slot.state = 1;
        return true;
    }
    // Takes the oldest message; invalid slots are skipped. false when empty.
    bool take(T& out) {
        for (;;) {
            Slot& slot = slots[readIndex % N];
            const int32_t state = slot.state;
            if (state == 0) return false;
            slot.state = 0;
            ++readIndex;
            --count;
            if (state == 1) {
                out = std::move(slot.message);
                slot.message = T();
                return true;
            }
        }
    }

private:
    struct Slot {
        std::atomic<int32_t> state{0};
        T message;
    };
    std::array<Slot, N> slots;
    std::atomic<int32_t> count{0};
    std::atomic<uint32_t> writeIndex{0};
    std::atomic<uint32_t> readIndex{0};
};

using AnswerQueue = Fifo<UdsMessage, 256>;

// Set for a thread whose answer waits end as soon as the flag is raised (see
// DOIPIF__vAbandonReceivesWhen).
thread_local const std::atomic<bool>* t_abandonReceives = nullptr;

bool ReceiveAbandoned() { return t_abandonReceives != nullptr && t_abandonReceives->load(); }

std::mutex mtxServices;
std::unordered_map<uint8_t, uint16_t> activeServices;
std::unordered_map<uint16_t, std::unique_ptr<AnswerQueue>> queues;

Subscription onUdsReceived;
Subscription onRestoreConnection;

std::atomic<bool> restoring{false};

AnswerQueue& QueueFor(uint16_t address) {
    auto& queue = queues[address];
    if (!queue) queue.reset(new AnswerQueue);
    return *queue;
}

// One request's wait for its acknowledgement. Each sending thread has one record and uses it
// for all its requests; it points at the caller's request bytes while the request is listed
// in `ackWaits`.
struct AckRecord {
    uint16_t source = 0;
    uint16_t target = 0;
    uint8_t sid = 0;
    const uint8_t* request = nullptr;
    uint32_t length = 0;
    bool acknowledged = false;
    uint8_t code = 0;
    bool done = false;
    std::mutex lock;
    WakeWord decided;  // changed when `done` is set by the listener
};

// The requests waiting for their acknowledgement, in the order they were sent. One listener
// on the bus offers every message read to each of them in that order, holding `mtxAckWaits`,
// so a request taken out of the list is never looked at again. No record is allocated and no
// listener registered per request.
std::mutex mtxAckWaits;
std::vector<std::shared_ptr<AckRecord>> ackWaits;
Subscription onAcknowledgement;

// The calling thread's record. Shared, so that a wake-up still on its way when the request has
// already returned (or its thread ended) finds a live record: it is then merely spurious.
const std::shared_ptr<AckRecord>& ThreadAckRecord() {
    thread_local const std::shared_ptr<AckRecord> record = std::make_shared<AckRecord>();
    return record;
}

// Called with mtxAckWaits held; the caller wakes the waiter of a matched record. *foreign is
// set when the acknowledgement names this record's addresses but echoes another request (it may
// still belong to another waiting request).
bool OnAcknowledgement(AckRecord& record, const DoIPMessageReadEvent& event, bool* foreign) {
    std::lock_guard<std::mutex> guard(record.lock);
    if (record.done) return false;
    bool matched = false;
    if (event.payloadType == doip::kDiagnosticMessagePositiveAck ||
        event.payloadType == doip::kDiagnosticMessageNegativeAck) {
        const std::vector<uint8_t>& p = event.payload;
        if (p.size() < 5) {
            // Too short to carry addresses and a code: not an answer to anything.
            LOG_vDebug_3("DOIP: SID 0x%02X: acknowledgment too short (%d bytes)", record.sid, static_cast<int>(p.size()));
        } else if (doip::GetU16(p.data()) != record.target) {
            LOG_vDebug_3("DOIP: SID 0x%02X: unexpected source address in acknowledgment 0x%04X", record.sid,
                         doip::GetU16(p.data()));
        } else if (doip::GetU16(p.data() + 2) != record.source) {
            LOG_vError("DOIP: unexpected target address in acknowledgment 0x%04X", doip::GetU16(p.data() + 2));
        } else if (p.size() > 5 && !doip::AckEchoMatches(p.size() - 5, p.data() + 5, record.length, record.request)) {
            *foreign = true;
        } else {
            matched = true;
            record.acknowledged = true;
            record.code = p[4];
        }
    }
    record.done = matched;
    return matched;
}

bool OnAcknowledgements(const DoIPMessageReadEvent& event) {
    // No other payload type can match or be logged by a wait.
    if (event.payloadType != doip::kDiagnosticMessagePositiveAck &&
        event.payloadType != doip::kDiagnosticMessageNegativeAck)
        return false;
    thread_local std::vector<std::shared_ptr<AckRecord>> matched;
    bool foreign = false;
    {
        std::lock_guard<std::mutex> guard(mtxAckWaits);
        for (const auto& record : ackWaits) {
            if (OnAcknowledgement(*record, event, &foreign)) matched.push_back(record);
        }
    }
    // The tester-present worker's request and the main thread's may wait at the same time: an
    // acknowledgement is unknown only when it belongs to none of them.
    if (foreign && matched.empty()) LOG_vError("DOIP: received acknowledgment for unknown request");
    // Woken after all unlocks: a waiter would otherwise wake only to block on a lock.
    const bool handled = !matched.empty();
    for (const auto& record : matched) record->decided.bump();
    matched.clear();
    return handled;
}

// Lists the wait of a request about to be sent; taken out again when the request returns.
class AckWait {
public:
    explicit AckWait(const std::shared_ptr<AckRecord>& record) : record(record) {
        std::lock_guard<std::mutex> guard(mtxAckWaits);
        ackWaits.push_back(record);
    }
    ~AckWait() { end(); }
    AckWait(const AckWait&) = delete;
    AckWait& operator=(const AckWait&) = delete;
    void end() {
        if (ended) return;
        ended = true;
        std::lock_guard<std::mutex> guard(mtxAckWaits);
        ackWaits.erase(std::find(ackWaits.begin(), ackWaits.end(), record));
    }

private:
    const std::shared_ptr<AckRecord>& record;
    bool ended = false;
};

}  // namespace

bool DOIPIF_boSendUDS(IF_tenSocketType addressing, uint8_t* request, uint32_t length) {
    const uint16_t target = addressing == IF_SOCKET_FUNC ? DOIPIF_FunctionalTargetAddress : DOIPIF_PhysicalTargetAddress;
    if (length == 0 || request == nullptr) {
        LOG_vError("DOIP_boSendUDS: incorrect size %d", static_cast<int>(length));
        return false;
    }
    const uint8_t sid = request[0];
    {
        std::lock_guard<std::mutex> guard(mtxServices);
        activeServices[sid] = target;
        auto it = queues.find(target);
        if (it != queues.end()) {
            UdsMessage discarded;
            bool removed = false;
            while (it->second->take(discarded)) removed = true;
            if (removed) LOG_vWarning("DOIP_boSendUDS: removed unhandled messages for target 0x%04x", target);
        }
    }
    const std::shared_ptr<AckRecord>& held = ThreadAckRecord();
    AckRecord& record = *held;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        record.source = DOIPIF__stSettings.sourceAddress;
        record.target = target;
        record.sid = sid;
        record.request = request;
        record.length = length;
        record.acknowledged = false;
        record.code = 0;
        record.done = false;
    }
    AckWait ackWait(held);

    try {
        std::lock_guard<std::mutex> guard(doip::writeLock);
        if (!doip::flasherChannel) throw std::runtime_error("DoipChannel: no channel");
        doip::flasherChannel->SendDiagnostic(request, length, target);
    } catch (const std::runtime_error& error) {
        ackWait.end();
        LOG_vDebug_3("DOIP_boSendUDS: start restore on exception: %s", error.what());
        eventBus.notify(DoIPRestoreConnection{});
        LOG_vDebug_3("DOIP: finish restore");
        return false;
    }
    LOG_vDebug_3("DOIP_boSendUDS: Wait %dms for ACK for SID 0x%02X", kAckWaitMs, sid);
    bool acknowledged;
    uint8_t code;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckWaitMs);
    for (;;) {
        const uint32_t seen = record.decided.load();
        {
            std::lock_guard<std::mutex> guard(record.lock);
            if (record.done || std::chrono::steady_clock::now() >= deadline) {
                record.done = true;  // a late acknowledgement is ignored
                acknowledged = record.acknowledged;
                code = record.code;
                break;
            }
        }
        record.decided.waitWhile(seen, deadline);
    }
    ackWait.end();
    if (acknowledged && code == 0) {
        LOG_vDebug_3("DOIP: SID 0x%02X: Positive ACK", sid);
        return true;
    }
    if (acknowledged) {
        LOG_vWarning("DOIP: SID 0x%02X: Negative ACK \"%s\"", sid, doip::DiagnosticAckCodeText(code).c_str());
        return false;
    }
    LOG_vWarning("DOIP_boSendUDS: No ACK: start restore");
    eventBus.notify(DoIPRestoreConnection{});
    LOG_vDebug_3("DOIP: finish restore");
    return false;
}

bool DOIPIF__boOnUdsReceived(const UdsMessage& message) {
    const UDS_tstResponseHeader header =
        UDS_GetResponseHeader(message.data.data(), static_cast<long>(message.data.size()));
    const uint8_t sid = header.u8ServiceId;
    {
        std::lock_guard<std::mutex> guard(mtxServices);
        auto it = activeServices.find(sid);
        if (it == activeServices.end()) {
            LOG_vWarning("DOIP_UDS: ignored unexpected service 0x%02x from sender 0x%04x", sid, message.sourceAddress);
            return true;
        }
        const uint16_t expected = it->second;
        if (expected != message.sourceAddress) {
            if (expected != DOIPIF_FunctionalTargetAddress) {
                LOG_vError("DOIP_UDS: ignored service 0x%02x from incorrect sender 0x%04x (Expected:0x%04x)", sid,
                           message.sourceAddress, expected);
                return true;
            }
            LOG_vInfo("DOIP_UDS: Response to functional request for service 0x%02x received", sid);
        }
        if (!QueueFor(message.sourceAddress).put(message)) {
            LOG_vError("DOIP_UDS: Message lost because full fifo, service 0x%02x from sender 0x%04x", sid,
                       message.sourceAddress);
            return true;
        }
    }
    // Woken after the unlock: a reader would otherwise wake only to block on the lock.
    s_cv.queued.bump();
    return true;
}

int DOIPIF_iReceive(uint8_t sid, uint8_t* buffer, uint32_t capacity, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Noted before anything is looked at: a change after this point ends the wait below.
        const uint32_t seen = s_cv.queued.load();
        if (Clock::now() >= deadline || ReceiveAbandoned()) return -1;
        UdsMessage answer;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(mtxServices);
            auto it = activeServices.find(sid);
            if (it != activeServices.end()) found = QueueFor(it->second).take(answer);
        }
        if (found) {
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(answer.data.size()), capacity);
            if (n > 0) std::memcpy(buffer, answer.data.data(), n);
            return static_cast<int>(n);
        }
        s_cv.queued.waitWhile(seen, deadline);
    }
}

void DOIPIF__vAbandonReceivesWhen(const std::atomic<bool>* flag) { t_abandonReceives = flag; }

void DOIPIF__vWakeReceivers() { s_cv.queued.bump(); }

namespace {

bool OnRestoreConnection(const DoIPRestoreConnection&) {
    bool expected = false;
    if (!restoring.compare_exchange_strong(expected, true)) {
        LOG_vInfo("DOIP: Try to restore connection is already locked");
        for (;;) {
            expected = false;
            if (restoring.compare_exchange_weak(expected, true)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a restore takes seconds
        }
        restoring = false;
        return true;
    }
    LOG_vInfo("DOIP: Try to restore connection");
    eventBus.notify(DoIPDisconnected{});
    DOIPIF__boRunDisconnectHook();
    try {
        std::scoped_lock both(doip::readLock, doip::writeLock);
        if (!doip::flasherChannel) throw std::runtime_error("DoipChannel: no channel");
        doip::flasherChannel->Restore();
        eventBus.notify(DoIPConnected{});
    } catch (const std::runtime_error& error) {
        LOG_vError("DOIP: error.what() %s", error.what());
        restoring = false;
        return false;
    }
    restoring = false;
    return true;
}

}  // namespace

bool DOIPIF_boInit() {
    DOIPIF__u8ProtocolVersion = DOIPIF__stSettings.protocolVersion;
    DOIPIF_FunctionalTargetAddress = DOIPIF__stSettings.functionalTargetAddress;
    DOIPIF_PhysicalTargetAddress = DOIPIF__stSettings.physicalTargetAddress;
    const bool ok = DOIPIF__boTestDatagram();
    if (ok && !DOIPIF__boSetUpTls()) return false;  // its error is logged
    if (ok) {
        if (DOIPIF__stSettings.testerPresentCycleMs > 0)
            DOIPIF__vInitTesterPresent(static_cast<unsigned>(DOIPIF__stSettings.testerPresentCycleMs));
        LOG_vDebug_1("DOIP: Init .. Ok");
    } else {
        LOG_vError("DOIPIF: TestDatagram failed");
    }
    return ok;
}

bool DOIPIF_boStartStream() {
    LOG_vDebug_2("DOIPIF: StartStream entered");
    DOIPIF__boStopping = false;
    if (!DOIPIF__boReopenChannel()) {
        LOG_vDebug_2("DOIPIF: StartStream finished NOk");
        return false;
    }
    int token = eventBus.newToken();
    eventBus.listen<DoIPRestoreConnection>(token, &OnRestoreConnection);
    onRestoreConnection.subscribe(token);
    token = eventBus.newToken();
    eventBus.listen<UdsMessage>(token, &DOIPIF__boOnUdsReceived);
    onUdsReceived.subscribe(token);
    DOIPIF__vStartReadThread();
    // After the router's and the alive handler's listeners, as a per-request listener would be.
    token = eventBus.newToken();
    eventBus.listen<DoIPMessageReadEvent>(token, &OnAcknowledgements);
    onAcknowledgement.subscribe(token);
    eventBus.notify(DoIPConnected{});
    LOG_vDebug_2("DOIPIF: StartStream finished Ok");
    return true;
}

void DOIPIF_vDeinit() {
    LOG_vDebug_2("DOIPIF: deinit started");
    DOIPIF__boStopping = true;  // a restore in progress ends at its next attempt
    // Tester present goes first: it sends through the channel that is about to go away.
    DOIPIF__vShutdownTesterPresent();
    {
        std::scoped_lock both(doip::readLock, doip::writeLock);
        onUdsReceived.unsubscribe();
        onRestoreConnection.unsubscribe();
    }
    onAcknowledgement.unsubscribe();
    DOIPIF__vStopReadThread();
    eventBus.notify(DoIPDisconnected{});
    std::unique_ptr<doip::FlasherChannel> closing;
    {
        std::scoped_lock both(doip::readLock, doip::writeLock);
        if (doip::flasherChannel) {
            doip::flasherChannel->Close();
            closing = std::move(doip::flasherChannel);
        }
        LOG_vDebug_2("DOIPIF: deinit finished");
    }
}

void DOIPIF_vClearRxBuffer() {}

bool DOIPIF_boStartTesterPresentCyclicFunc(uint8_t*, uint32_t) {
    DOIPIF__vStartTesterPresent();
    return true;
}

bool DOIPIF_boStopTesterPresentCyclicFunc() {
    DOIPIF__vStopTesterPresent();
    return true;
}

bool DOIPIF_isClusterConnected() {
    if (!DOIPIF__stSettings.connectHook.empty()) return DOIPIF__boRunConnectHook();
    return DOIPIF__boTryCluster();
}

void DOIPIF__vResetForTests() {
    DOIPIF_vDeinit();
    DOIPIF__vResetWorkersForTests();
    std::lock_guard<std::mutex> guard(mtxServices);
    activeServices.clear();
    queues.clear();
    restoring = false;
    DOIPIF__boStopping = false;
}
