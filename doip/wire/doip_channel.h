// doip::DoipChannel: a TCP connection to one DoIP entity with routing activated, and the UDP
// vehicle discovery operations. Blocking calls, no locks, no threads of its own.
//
// The protocol version of the messages it writes is given at construction. The flavour given
// at construction (and to the static operations) decides where lines are logged and selects
// the send/receive tool's variant where the two programs differ:
//   flasher (sockets::FlasherFlavor(), the default): 3000 ms acknowledgement and
//     identification waits, a failed payload read rewrapped as "DoipChannel: header is ok,
//     Can't get payload", announcement listening as given.
//   tool (a flavour with `tool` set): 2000 ms waits, payload read failures passed through,
//     announcement listening with the source port bound and "::1" for an empty target.
// The tool's own channel derives from this class and adds its Open/Reopen/Restore variants,
// ReceiveDiagMessage and WaitVehicleAnouncement on top of the protected members and helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "doip/wire/doip_wire.h"
#include "logging/trace.h"
#include "sockets/tcp_socket.h"
#include "sockets/udp_socket.h"

namespace doip {

using PrintLine = std::function<void(const std::string&)>;
using KeepGoing = std::function<bool()>;

// A keep-going function that always says yes.
bool AlwaysKeepGoing();

// Runs "<hook> <ip>" (cut to 1023 characters) through the shell and logs
// "Hook: \"%s\" : System Return: %d" (debug 3), "Hook: Failed: %s" (error) when the shell
// could not run, else "Hook: Return Code: %d" (debug 3). Returns the exit code, -1 when the
// shell did not run.
// The hook runs in the caller's process group: on a terminal it reads its input and gets its
// Ctrl-C. The flasher flavour's hooks are registered for EndRunningHooks.
int RunHook(const std::string& hook, const std::string& ip, const sockets::Flavor& flavor = sockets::FlasherFlavor());
// Makes this process a child subreaper: whatever a hook leaves running stays its child (not
// init's), so EndRunningHooks finds it and RunHook collects it once it has ended. For a
// program whose only child processes are its hooks (every other child would count as a
// hook's leftover).
void AdoptHookLeftovers();
// Ends the flasher flavour's hooks that are running and everything they started, and with
// AdoptHookLeftovers what earlier hooks left running (SIGTERM, after graceMs SIGKILL); lets
// no such hook start any more: for the shutdown of a run that a signal ends while a hook may
// run.
void EndRunningHooks(int graceMs);

// How a channel uses TLS. Off: plain TCP on the target port. On: TLS on `port` for every
// connection. Auto: plain first; a routing activation answered "TLS required" makes this and
// every later connection of channels sharing `learned` use TLS on `port` (never back to plain).
struct TlsUse {
    enum Mode { Off = 0, On = 1, Auto = 2 };
    Mode mode = Off;
    uint16_t port = kTlsPort;
    std::shared_ptr<sockets::TlsContext> context;  // client context; set unless mode is Off
    std::shared_ptr<std::atomic<bool>> learned = std::make_shared<std::atomic<bool>>(false);
};

class DoipChannel {
public:
    enum RestoreAction { Hook = 0, ListenAnnouncement = 1 };

    // Settings of the restore's announcement listening. Fixed in the programs; tests point
    // them at a free port and shorten the wait.
    struct RestoreListen {
        std::string group = "FF02::1";
        uint16_t port = kPort;
        int seconds = 4;
    };
    static RestoreListen& restoreListen();

    // `version`: protocol version of every message written (0x02 in the tool and the simulator).
    DoipChannel(uint16_t sourceAddress, std::function<bool()> connectCheck, uint8_t version = kDefaultVersion,
                const sockets::Flavor& flavor = sockets::FlasherFlavor());
    ~DoipChannel();
    DoipChannel(const DoipChannel&) = delete;
    DoipChannel& operator=(const DoipChannel&) = delete;

    // Stores the options, connects, activates routing. false when either fails.
    bool Open(const sockets::SocketOptions& options);
    // Routing activation on the open connection (alive checks that come before the answer are
    // answered); false (socket shut down) on any failure.
    bool ActivateRouting();
    // Open with the stored options again.
    bool Reopen();
    // Re-establishes the connection; true, or throws std::runtime_error.
    bool Restore(RestoreAction action);
    bool Restore() { return Restore(ListenAnnouncement); }
    // One diagnostic message; does not wait.
    void WriteDiagMessage(const std::vector<uint8_t>& data, uint16_t targetAddress);
    // WriteDiagMessage, then waits for the positive acknowledgement (answering alive checks
    // meanwhile); true, or throws.
    bool SendDiagMessage(const std::vector<uint8_t>& data, uint16_t targetAddress);
    // Exactly one DoIP message (header checks and the 100000-byte limit applied). timeoutMs
    // bounds the wait for its beginning, messageLimitMs the rest (-1: min(2000, timeoutMs));
    // see doip::MessageReader.
    DoipMessage ReceiveDoip(int timeoutMs, int messageLimitMs = -1);
    // Alive check response with the tester's address.
    void SendAlive();
    // Shuts the TCP socket down.
    void Close();

    // Reconnection window of Restore in ms, asked at each restore; a negative value, or none
    // set, means 60 s.
    void setRestoreWindow(std::function<int()> windowMs) { restoreWindowMs = std::move(windowMs); }
    // Pause between two reconnection attempts of Restore (never beyond its window); 0 by default.
    void setRetryDelay(unsigned delayMs) { retryDelayMs = delayMs; }
    // Asked before every listening and reconnection attempt of Restore; false ends the restore
    // early ("DoipChannel: connection is lost"). Unset: restores run to their end.
    void setKeepGoing(KeepGoing keepGoing) { keepRestoring = std::move(keepGoing); }
    // The entity's logical address, when known: a restore's announcement listening then also
    // ignores announcements of other logical addresses from the target's host.
    void setEntityAddress(uint16_t address) { entityAddress = address; }
    bool isOpen() const { return socket.isAlive(); }
    // TLS use of every later connection (restores included).
    void setTls(TlsUse use) { tls = std::move(use); }
    // true when connections go over TLS (mode On, or Auto after the entity asked for it).
    bool tlsActive() const { return tls.mode == TlsUse::On || (tls.mode == TlsUse::Auto && tls.learned && *tls.learned); }
    // What the current connection negotiated.
    sockets::TlsInfo tlsInfo() const { return socket.tlsInfo(); }

    // Listens for a vehicle announcement from `expected` (0xFFFF: anybody, 0: nobody).
    static bool ListenVehicleAnnouncement(const sockets::SocketOptions& options, int timeoutS, uint16_t expected,
                                          const PrintLine& printLine, const KeepGoing& keepGoing = AlwaysKeepGoing,
                                          const sockets::Flavor& flavor = sockets::FlasherFlavor());
    // Sends vehicle identification requests (1 s apart) until one is answered.
    static bool PollVehicleIdentity(const sockets::SocketOptions& options, int timeoutS, const PrintLine& printLine,
                                    const KeepGoing& keepGoing = AlwaysKeepGoing,
                                    const sockets::Flavor& flavor = sockets::FlasherFlavor());
    // One vehicle identification request and its answer on an open UDP socket.
    static bool IsClusterAlive(UdpSocket& udp, const PrintLine& printLine,
                               const sockets::Flavor& flavor = sockets::FlasherFlavor());

protected:
    // Bytes taken from the socket per receive at most; what belongs to the next message is kept.
    static constexpr size_t kReadAhead = 4096;
    uint8_t version() const { return protocolVersion; }
    int ackTimeoutMs() const { return flavor->tool ? 2000 : 3000; }
    // The next message that is not an alive check request, within timeoutMs in all; alive check
    // requests read meanwhile are answered with the tester's address.
    DoipMessage ReceiveAnsweringAliveChecks(int timeoutMs);
    // Writes the 15-byte routing activation request.
    void WriteRoutingActivationRequest();
    // Opens the TCP connection with the stored options (over TLS on the TLS port when TLS is
    // active); the read-ahead of the old one is dropped.
    bool Connect();
    // Auto mode: true (and TLS learned) when `code` refuses a plain connection for want of TLS;
    // the caller then connects again, over TLS.
    bool SwitchToTls(uint8_t code);
    // A restore's announcement listening: true on an announcement from the target's host (and
    // its logical address, when known) within `seconds`; announcements of anybody else are
    // logged at debug level and ignored. A listener that cannot be opened (no IPv6, no
    // multicast) is tried over IPv4 for an IPv4 target, else reported and skipped (false).
    bool ListenForTarget(sockets::SocketOptions listening, int seconds, const KeepGoing& keepGoing);
    // Reconnects with the stored options until `attempt` succeeds or the window ends.
    bool ReconnectWithin(int windowMs, const std::function<bool()>& attempt);
    // The trace of this connection's messages (nothing when no trace is open): a message
    // written whole, and one read (its header as it came, its payload).
    void TraceSent(const uint8_t* message, size_t length) const;
    void TraceReceived(const DoipMessage& message) const;

    TCPSocket socket;
    MessageReader reader{kReadAhead};
    uint16_t sourceAddress;
    std::function<bool()> connectCheck;
    sockets::SocketOptions options;
    uint8_t protocolVersion;
    const sockets::Flavor* flavor;
    std::function<int()> restoreWindowMs;
    unsigned retryDelayMs = 0;
    KeepGoing keepRestoring;
    int entityAddress = -1;  // -1: not known
    TlsUse tls;
    bool traceDecrypted = false;  // the open connection is TLS (set by Connect)
    trace::Endpoint traceLocal;  // ends of the connection, taken when it opens
    trace::Endpoint tracePeer;
};

}  // namespace doip
