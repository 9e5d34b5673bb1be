// Worker threads of the flasher's DoIP transport: the read thread, the diagnostic-message
// router, the alive handler and the tester-present worker.
#include <atomic>
#include <chrono>
#include <thread>

#include "doip/doip_internal.h"
#include "events/event_bus.h"
#include "events/signal.h"
#include "events/subscription.h"
#include "events/timer.h"
#include "logging/log.h"

namespace {

// Messages read since program start.
std::atomic<int32_t> cnt{0};

// The request of the tester-present worker (DOIPIF_vSetTesterPresentRequest).
std::atomic<void (*)()> testerPresentRequest{nullptr};

// Follows DoIPConnected / DoIPDisconnected while listening.
class ConnectionFlag {
public:
    void listen() {
        int token = eventBus.newToken();
        eventBus.listen<DoIPConnected>(token, [this](const DoIPConnected&) {
            connected = true;
            return true;
        });
        onConnected.subscribe(token);
        token = eventBus.newToken();
        eventBus.listen<DoIPDisconnected>(token, [this](const DoIPDisconnected&) {
            connected = false;
            return true;
        });
        onDisconnected.subscribe(token);
    }
    void unlisten() {
        onConnected.unsubscribe();
        onDisconnected.unsubscribe();
        connected = false;
    }
    bool isSet() const { return connected; }

private:
    std::atomic<bool> connected{false};
    Subscription onConnected;
    Subscription onDisconnected;
};

class DoIPReadThread {
public:
    ~DoIPReadThread() { stop(); }

    void start() {
        if (running) return;
        connected.listen();
        running = true;
        worker = std::thread(&DoIPReadThread::routine, this);
    }

    void stop() {
        if (running) {
            running = false;
            if (worker.joinable()) worker.join();
        }
        connected.unlisten();
    }

    // Reads and publishes one message; false when the connection has to be restored.
    static bool process() {
        try {
            DoipMessage message = doip::ReceiveMessage(10);
            const int32_t number = cnt.load();
            DoIPMessageReadEvent event{message.payloadType, std::move(message.payload), number};
            if (!eventBus.notify(event))
                LOG_vError("DoIP: Message not handled: Type 0x%04x Number %d", event.payloadType, number);
            ++cnt;
            return true;
        } catch (const TcpTimeout&) {
            return true;
        } catch (const TcpReadFailed& error) {
            LOG_vError("DoIP: %s", error.what());
            eventBus.notify(ConnectionLost{});
            return false;
        } catch (const TcpConnectionBroken& error) {
            LOG_vError("DoIP: %s", error.what());
            eventBus.notify(ConnectionLost{});
            return false;
        } catch (const std::runtime_error& error) {
            LOG_vError("DoIP: %s", error.what());
            return false;
        }
    }

private:
    void routine() {
        do {
            if (connected.isSet()) {
                const int32_t before = cnt.load();
                if (!process()) {
                    eventBus.notify(DoIPRestoreConnection{});
                    std::this_thread::yield();
                } else if (cnt.load() == before) {
                    // Nothing came: let a restore or a replacement of the channel take the read
                    // lock. After a message the next one is read at once.
                    std::this_thread::yield();
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } while (running);
    }

    std::atomic<bool> running{false};
    std::thread worker;
    ConnectionFlag connected;
};

// Base of the two listener-owning workers: a thread that holds its registration until stopped.
class ListenerWorker {
public:
    virtual ~ListenerWorker() = default;

    void start() {
        if (running) return;
        running = true;
        // The listener is registered before start returns, so no message read after
        // DOIPIF__vStartReadThread can miss it.
        const int token = eventBus.newToken();
        registerListener(token);
        subscription.subscribe(token);
        worker = std::thread([this] { routine(); });
    }

    void stop() {
        if (!running) return;
        running = false;
        wakeup.notify();
        if (worker.joinable()) worker.join();
        subscription.unsubscribe();
    }

protected:
    virtual void registerListener(int token) = 0;
    virtual void routine() {
        while (running) wakeup.wait();
    }

    std::atomic<bool> running{false};
    std::thread worker;
    Signal wakeup;
    Subscription subscription;
};

// Turns diagnostic messages addressed to the tester into UdsMessage events.
class DoIPToUdsRouter : public ListenerWorker {
public:
    ~DoIPToUdsRouter() override { stop(); }

private:
    void registerListener(int token) override {
        eventBus.listen<DoIPMessageReadEvent>(token, [](const DoIPMessageReadEvent& event) {
            if (event.payloadType != doip::kDiagnosticMessage) return false;
            if (event.payload.size() < 4) {
                LOG_vError("DOIP: invalid diagnostic message length");
                return false;
            }
            const uint16_t target = doip::GetU16(event.payload.data() + 2);
            if (target != DOIPIF__stSettings.sourceAddress) {
                LOG_vError("DOIP: wrong target address 0x%04X", target);
                return false;
            }
            eventBus.notify(UdsMessage{std::vector<uint8_t>(event.payload.begin() + 4, event.payload.end()),
                                       doip::GetU16(event.payload.data())});
            return true;
        });
    }
};

// Answers alive check requests from its own thread.
class DoIPAliveHandler : public ListenerWorker {
public:
    ~DoIPAliveHandler() override { stop(); }

private:
    void registerListener(int token) override {
        aliveRequested = false;
        eventBus.listen<DoIPMessageReadEvent>(token, [this](const DoIPMessageReadEvent& event) {
            if (event.payloadType != doip::kAliveCheckRequest) return false;
            aliveRequested = true;
            wakeup.notify();
            return true;
        });
    }
    void routine() override {
        while (running) {
            if (aliveRequested.exchange(false)) doip::SendAlive();
            wakeup.wait();
        }
    }

    std::atomic<bool> aliveRequested{false};
};

// Sends a functional TesterPresent once per cycle while the channel is connected.
class DoIPTesterPresent {
public:
    ~DoIPTesterPresent() { shutdown(); }

    void init(unsigned cycleMs) {
        timer.stop();
        timer.setup(std::chrono::milliseconds(cycleMs), [this] {
            expired = true;
            wakeup.notify();
        });
        connected.listen();
        initialised = true;
    }

    void start() {
        if (!initialised || running) return;
        running = true;
        stopping = false;
        worker = std::thread(&DoIPTesterPresent::routine, this);
    }

    // A request in progress is not waited for beyond its acknowledgement: the listening window
    // after a suppressed tester present ends at once (its answer is of no use any more).
    void stop() {
        if (!running) return;
        running = false;
        stopping = true;
        wakeup.notify();
        DOIPIF__vWakeReceivers();
        if (worker.joinable()) worker.join();
    }

    void shutdown() {
        stop();
        timer.stop();
        connected.unlisten();
        expired = false;
        initialised = false;
    }

    static void send() {
        if (void (*request)() = testerPresentRequest.load()) request();
    }

private:
    void routine() {
        DOIPIF__vAbandonReceivesWhen(&stopping);
        timer.start();
        while (running) {
            if (expired.exchange(false)) {
                timer.start();
                if (connected.isSet()) send();
            }
            wakeup.wait();
        }
    }

    Timer timer;
    std::atomic<bool> running{false};
    std::atomic<bool> expired{false};
    std::atomic<bool> stopping{false};  // set by stop: the worker's answer waits end
    ConnectionFlag connected;
    std::atomic<bool> initialised{false};
    std::thread worker;
    Signal wakeup;
};

// Never destroyed: their listeners live on the process-wide bus, whose destruction order
// relative to these objects is not fixed. DOIPIF_vDeinit stops every thread.
DoIPReadThread& readThread() {
    static DoIPReadThread* worker = new DoIPReadThread;
    return *worker;
}
DoIPToUdsRouter& doipToUdsRouter() {
    static DoIPToUdsRouter* worker = new DoIPToUdsRouter;
    return *worker;
}
DoIPAliveHandler& doipAliveHandler() {
    static DoIPAliveHandler* worker = new DoIPAliveHandler;
    return *worker;
}
DoIPTesterPresent& testerPresent() {
    static DoIPTesterPresent* worker = new DoIPTesterPresent;
    return *worker;
}

}  // namespace

void DOIPIF__vStartReadThread() {
    doipToUdsRouter().start();
    doipAliveHandler().start();
    readThread().start();
}

// The read thread stops first: while it reads, the alive handler is there to answer what it
// publishes, and a check that comes after the read thread stopped is never read.
void DOIPIF__vStopReadThread() {
    readThread().stop();
    doipToUdsRouter().stop();
    doipAliveHandler().stop();
}

void DOIPIF_vSetTesterPresentRequest(void (*send)()) { testerPresentRequest = send; }

void DOIPIF__vInitTesterPresent(unsigned cycleMs) { testerPresent().init(cycleMs); }
void DOIPIF__vStartTesterPresent() { testerPresent().start(); }
void DOIPIF__vStopTesterPresent() { testerPresent().stop(); }
void DOIPIF__vShutdownTesterPresent() { testerPresent().shutdown(); }

void DOIPIF__vResetWorkersForTests() {
    DOIPIF__vStopReadThread();
    DOIPIF__vShutdownTesterPresent();
    cnt = 0;
}
