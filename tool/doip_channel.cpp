/*
 * Keeps a tester's DoIP TCP connection to an ECU usable: it connects, asks for routing activation
 * and checks the answer, and when reading a diagnostic answer fails it restores the link and reads
 * once more. Open stores the socket options, which every later reconnection, restore and
 * announcement wait reuses. A restore first shuts the socket, then may wait for a vehicle
 * announcement or run the disconnect hook, then retries the connection within a time window.
 * Results come back as the diagnostic message's user data, and unrecoverable states are thrown as
 * std::runtime_error.
 */
#include "tool/doip_channel.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tool/tool_log.h"

namespace {
// Wait for the routing activation answer when opening and on each reconnection attempt of a
// restore.
constexpr int kActivationTimeoutMs = 2000;
// Reconnection window used when restoreWindowMs is unset or yields a negative value.
constexpr int kReconnectWindowMs = 60000;
// Pause between two failed reconnection attempts: a refused connection fails at once, and
// retrying without a pause would spin for the whole window.
constexpr unsigned kReconnectPauseMs = 100;
}  // namespace

DoipChannel::DoipChannel(uint16_t sourceAddress, std::string hook)
    : Base(sourceAddress, nullptr, doip::kDefaultVersion, ToolFlavor()), disconnectHook(std::move(hook)) {
    setRetryDelay(kReconnectPauseMs);
}

bool DoipChannel::Open(const sockets::SocketOptions& newOptions) {
    options = newOptions;
    return ConnectAndActivate(kActivationTimeoutMs);
}

bool DoipChannel::Reopen(int timeoutMs) { return ConnectAndActivate(timeoutMs); }

// Connection and write failures return false; a wrong, denied or malformed activation answer
// throws instead. The answer must exceed 8 bytes: bytes 0-1 echo the tester's address and byte 4
// holds the response code.
bool DoipChannel::ConnectAndActivate(int timeoutMs) {
    if (!Connect()) return false;
    try {
        WriteRoutingActivationRequest();
    } catch (const std::runtime_error& e) {
        LOG<&LogDebugPrefix>("%s", e.what());
        return false;
    }
    const DoipMessage response = ReceiveAnsweringAliveChecks(timeoutMs);
    if (response.payloadType == doip::kRoutingActivationResponse && response.payload.size() > 8) {
        if (doip::GetU16(response.payload.data()) != sourceAddress)
            throw std::runtime_error("RoutingActivationError: Responded address does not correspond source address");
        // When SwitchToTls takes the code, the whole connect and activation runs again with the
        // same timeout.
        if (SwitchToTls(response.payload[4])) return ConnectAndActivate(timeoutMs);
        if (response.payload[4] != doip::kRoutingSuccess)
            throw std::runtime_error("RoutingActivationError: Routing Activation is denied by vehicle");
        return true;
    }
    throw std::runtime_error("RoutingActivationError: incorrect response from vehicle");
}

bool DoipChannel::Restore(RestoreAction action) {
    socket.shutdown();
    LOG<&LogDebugPrefix>("DoipChannel: Try to restore");
    bool announced = false;
    // An announcement found on the source port skips the hook below.
    if (action == ListenAnnouncement) {
        sockets::SocketOptions listening = options;
        listening.bindSource = true;  // announcements come to the source port
        announced = ListenForTarget(listening, restoreListen().seconds, doip::AlwaysKeepGoing);
    }
    if (!announced && !disconnectHook.empty()) {
        if (doip::RunHook(disconnectHook, options.targetIp, ToolFlavor()) != 0)
            throw std::runtime_error("DoipChannel: disconnect hook is failed");
    }
    // For example, restoreWindowMs returning 5000 gives 5000 ms and 0 gives 0, while -1 or no
    // function gives 60000.
    const int configured = restoreWindowMs ? restoreWindowMs() : -1;
    const int window = configured >= 0 ? configured : kReconnectWindowMs;
    // Each attempt reopens with the 2000 ms activation timeout; failed attempts are separated by
    // the retry pause set in the constructor.
    if (ReconnectWithin(window, [this] { return Reopen(kActivationTimeoutMs); })) return true;
    throw std::runtime_error("DoipChannel: connection is lost");
}

std::vector<uint8_t> DoipChannel::ReceiveDiagMessage(int timeoutMs) {
    DoipMessage message;
    // A timeout on a connection that stayed up leads to the hook path; read failures and broken
    // connections first wait for an announcement.
    RestoreAction recovery = Hook;
    bool received = false;
    try {
        message = ReceiveAnsweringAliveChecks(timeoutMs);
        received = true;
    } catch (const TcpTimeout&) {
        LOG<&LogDebugPrefix>("DoipChannel: TCP Timeout");
        recovery = Hook;
    } catch (const TcpReadFailed&) {
        LOG<&LogDebugPrefix>("DoipChannel: TCP Read failed");
        recovery = ListenAnnouncement;
    } catch (const TcpConnectionBroken&) {
        LOG<&LogDebugPrefix>("DoipChannel: TCP Connection Broken");
        recovery = ListenAnnouncement;
    }
    if (!received) {
        // Only silence on a connection that stayed up may read as "no answer" (a suppressed
        // positive response): a restore that times out and a lost connection are failures.
        try {
            Restore(recovery);
        } catch (const TcpTimeout& e) {
            throw std::runtime_error(std::string("DoipChannel: restore failed: ") + e.what());
        }
        try {
            message = ReceiveAnsweringAliveChecks(timeoutMs);
        } catch (const TcpTimeout&) {
            if (recovery == Hook) throw;
            throw std::runtime_error("DoipChannel: no answer after the connection was lost");
        }
    }
    if (message.payloadType != doip::kDiagnosticMessage) {
        throw std::runtime_error(
            doip::format("ReceiveDiagMessageError: incorrect doip type 0x%04X", static_cast<unsigned>(message.payloadType)));
    }
    // A diagnostic message payload starts with the 2-byte source and target addresses; they are
    // dropped, so a 4-byte payload yields empty user data.
    if (message.payload.size() < 4) throw std::runtime_error("ReceiveDiagMessageError: Invalid size");
    return std::vector<uint8_t>(message.payload.begin() + 4, message.payload.end());
}

// Listening for announcements and polling for vehicle identification run side by side on a copy of
// the options; whichever succeeds sets found, and keepGoing then lets the other stop early.
void DoipChannel::WaitVehicleAnouncement(int timeoutS) {
    const sockets::SocketOptions copy = options;
    std::atomic<bool> found{false};
    const doip::KeepGoing keepGoing = [&found] { return !found.load(); };
    // A failure of one search (its UDP socket cannot be opened) must not end the process:
    // it is logged and the other search goes on.
    auto guarded = [&](auto&& search) {
        try {
            if (search()) found = true;
        } catch (const std::exception& e) {
            LOG<&LogErrorPrefix>("%s", e.what());
        }
    };
    std::thread listener([&] {
        guarded([&] { return ListenVehicleAnnouncement(copy, timeoutS, 0xFFFF, nullptr, keepGoing); });
    });
    std::thread poller([&] { guarded([&] { return PollVehicleIdentity(copy, timeoutS, nullptr, keepGoing); }); });
    // Both threads use locals by reference, so both are joined before found is read or the
    // function returns.
    listener.join();
    poller.join();
    if (!found) throw std::runtime_error("DoipChannel: cluster is not alive");
}
