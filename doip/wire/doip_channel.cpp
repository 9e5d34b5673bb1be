#include "doip/wire/doip_channel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace doip {

using sockets::LogDebug;
using sockets::LogError;
using sockets::LogWarning;
// Deadlines run on the monotonic clock: immune to clock steps, and on 32-bit targets it does
// not depend on the wall clock fitting 32 bits.
using Clock = std::chrono::steady_clock;

bool AlwaysKeepGoing() { return true; }

namespace {

// The shells of the hooks running now (each waited for by the RunShell that started it), and
// whether hooks may still start: EndRunningHooks ends both for good.
std::mutex hooksLock;
std::vector<pid_t> runningHooks;
bool hooksEnded = false;
// Set by AdoptHookLeftovers: what a hook leaves running stays a child of this process.
std::atomic<bool> adoptingLeftovers{false};

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    bool zombie;
};

// Every process of the system with its parent, read from /proc.
std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> list;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return list;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        std::FILE* f = std::fopen(path, "re");
        if (f == nullptr) continue;
        char text[512];
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = '\0';
        // "pid (name) state parent ...": the name may hold blanks and parentheses.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
        list.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state == 'Z' || state == 'X'});
    }
    closedir(dir);
    return list;
}

// The live processes below the given roots, and the roots themselves when withRoots is set.
std::vector<pid_t> LiveTree(const std::vector<ProcessEntry>& all, std::vector<pid_t> roots, bool withRoots) {
    const size_t given = roots.size();
    for (size_t i = 0; i < roots.size(); ++i) {
        for (const ProcessEntry& e : all) {
            if (e.parent == roots[i] && std::find(roots.begin(), roots.end(), e.pid) == roots.end())
                roots.push_back(e.pid);
        }
    }
    std::vector<pid_t> found;
    for (const ProcessEntry& e : all) {
        const auto at = std::find(roots.begin(), roots.end(), e.pid);
        if (at == roots.end() || e.zombie) continue;
        if (withRoots || static_cast<size_t>(at - roots.begin()) >= given) found.push_back(e.pid);
    }
    return found;
}

// What the hooks left behind and what is still running of them: with leftovers adopted,
// every process below this one (it starts no other children); otherwise the running hook
// shells and everything below them.
std::vector<pid_t> HookProcesses() {
    const std::vector<ProcessEntry> all = ListProcesses();
    if (adoptingLeftovers) return LiveTree(all, {getpid()}, false);
    std::vector<pid_t> shells;
    {
        std::lock_guard<std::mutex> guard(hooksLock);
        shells = runningHooks;
    }
    return LiveTree(all, shells, true);
}

// Collects the exit status of adopted leftovers that have ended. Only zombies that are no
// running hook's shell: each shell is collected by the RunShell that waits for it.
void ReapLeftovers() {
    if (!adoptingLeftovers) return;
    const pid_t self = getpid();
    for (const ProcessEntry& e : ListProcesses()) {
        if (e.parent != self || !e.zombie) continue;
        {
            std::lock_guard<std::mutex> guard(hooksLock);
            if (std::find(runningHooks.begin(), runningHooks.end(), e.pid) != runningHooks.end()) continue;
        }
        int status = 0;
        waitpid(e.pid, &status, WNOHANG);
    }
}

}  // namespace

void AdoptHookLeftovers() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) adoptingLeftovers = true;
}

// Runs a command line through /bin/sh and returns its wait status, -1 when no shell could be
// started. Unlike system(), the caller's SIGINT and SIGQUIT stay handled while the hook runs, so
// an interrupt during a hook still ends the run in order. The shell stays in the caller's
// process group, so a hook on a terminal reads it and gets its Ctrl-C. A registered hook
// (the flasher's) is one that EndRunningHooks ends with everything it started.
int RunShell(const char* command, bool registered) {
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string text(command);
    char* argv[] = {sh, dashC, text.data(), nullptr};
    pid_t pid = -1;
    {
        // Started and registered in one step, so an ending shutdown sees every hook.
        std::lock_guard<std::mutex> guard(hooksLock);
        const bool started =
            !(registered && hooksEnded) && posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0;
        if (!started) return -1;
        if (registered) runningHooks.push_back(pid);
    }
    int status = 0;
    int rc;
    while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (registered) {
        {
            std::lock_guard<std::mutex> guard(hooksLock);
            runningHooks.erase(std::remove(runningHooks.begin(), runningHooks.end(), pid), runningHooks.end());
        }
        // What earlier hooks left running and has ended since is collected here, so that
        // hooks run again and again leave no ended processes behind.
        ReapLeftovers();
    }
    return rc < 0 ? -1 : status;
}

void EndRunningHooks(int graceMs) {
    {
        std::lock_guard<std::mutex> guard(hooksLock);
        hooksEnded = true;
    }
    // SIGTERM to every hook process, and to each one that appears (a child of a hook, or one
    // adopted when its parent ended) during the grace; then SIGKILL until none is left.
    std::vector<pid_t> told;
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        ReapLeftovers();
        const std::vector<pid_t> left = HookProcesses();
        if (left.empty()) return;
        if (Clock::now() >= deadline) break;
        for (pid_t pid : left) {
            if (std::find(told.begin(), told.end(), pid) != told.end()) continue;
            kill(pid, SIGTERM);
            told.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process that forks faster than it is killed is caught in a later round.
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> left = HookProcesses();
        if (left.empty()) break;
        for (pid_t pid : left) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ReapLeftovers();
    }
}

int RunHook(const std::string& hook, const std::string& ip, const sockets::Flavor& flavor) {
    char command[1024];
    snprintf(command, sizeof command, "%s %s", hook.c_str(), ip.c_str());
    // The flasher's hooks are registered, so that its shutdown ends them and what they left;
    // the tool's are not.
    const int status = RunShell(command, !flavor.tool);
    LogDebug(flavor, 3, "Hook: \"%s\" : System Return: %d", command, status);
    if (status == -1) {
        LogError(flavor, "Hook: Failed: %s", command);
        return -1;
    }
    const int code = (status >> 8) & 0xFF;
    LogDebug(flavor, 3, "Hook: Return Code: %d", code);
    // A shell ended by a signal has no exit code: never read that as success.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return code;
}

DoipChannel::RestoreListen& DoipChannel::restoreListen() {
    static RestoreListen settings;
    return settings;
}

DoipChannel::DoipChannel(uint16_t source, std::function<bool()> check, uint8_t version, const sockets::Flavor& f)
    : socket(f), sourceAddress(source), connectCheck(std::move(check)), protocolVersion(version), flavor(&f) {}

DoipChannel::~DoipChannel() { socket.shutdown(); }

bool DoipChannel::Connect() {
    reader.clear();
    sockets::SocketOptions target = options;
    if (tlsActive()) {
        target.targetPort = tls.port;
        socket.useTls(tls.context);
    } else {
        socket.useTls(nullptr);
    }
    if (!socket.open(target)) return false;
    // Messages are traced in the clear at the message level; over TLS they carry the packet
    // comment "decrypted TLS".
    traceDecrypted = tlsActive();
    if (trace::Active()) {
        traceLocal = trace::LocalOf(socket.fd());
        tracePeer = trace::PeerOf(socket.fd());
    }
    return true;
}

bool DoipChannel::SwitchToTls(uint8_t code) {
    if (code != kRoutingTlsRequired) return false;
    if (tls.mode == TlsUse::Off) {
        // Refused as any other code is (its line is the error of this step); the likely cause
        // follows as a warning, once per run however often the connection is tried.
        static std::atomic<bool> hinted{false};
        LogRoutingActivationResponseCode(code, *flavor);
        if (!hinted.exchange(true))
            LogWarning(*flavor, "DOIP: the entity requires an encrypted connection via TLS (--tls on or auto)");
        throw std::runtime_error("RoutingActivationError: Routing Activation is denied by vehicle");
    }
    if (tls.mode != TlsUse::Auto || tlsActive()) return false;
    *tls.learned = true;
    socket.shutdown();
    LogDebug(*flavor, 1, "DOIP: the entity requires TLS: connecting again over TLS to port %u", tls.port);
    return true;
}

// Recorded before the bytes go to the socket: an answer read on another thread can then never
// stand in the trace before the request it answers.
void DoipChannel::TraceSent(const uint8_t* message, size_t length) const {
    if (trace::Active()) trace::Stream(traceLocal, tracePeer, message, length, nullptr, 0, traceDecrypted);
}

void DoipChannel::TraceReceived(const DoipMessage& message) const {
    if (trace::Active())
        trace::Stream(tracePeer, traceLocal, reader.lastHeader(), kHeaderSize, message.payload.data(),
                      message.payload.size(), traceDecrypted);
}

namespace {
// A datagram to or from an open UDP socket, for the trace.
void TraceDatagram(const UdpSocket& udp, const sockets::SocketAddress& remote, bool received, const uint8_t* data,
                   int size) {
    if (!trace::Active() || size <= 0) return;
    const trace::Endpoint local = trace::LocalTowards(udp.fd(), remote.get());
    const trace::Endpoint other = trace::FromSocketAddress(remote.get());
    if (received) {
        trace::Datagram(other, local, data, static_cast<size_t>(size));
    } else {
        trace::Datagram(local, other, data, static_cast<size_t>(size));
    }
}
}  // namespace

bool DoipChannel::Open(const sockets::SocketOptions& o) {
    options = o;
    if (!Connect()) return false;
    return ActivateRouting();
}

bool DoipChannel::Reopen() {
    if (!Connect()) return false;
    return ActivateRouting();
}

void DoipChannel::WriteRoutingActivationRequest() {
    const std::vector<uint8_t> request = BuildRoutingActivationRequest(sourceAddress, version());
    TraceSent(request.data(), request.size());
    socket.write(static_cast<int>(request.size()), request.data());
}

DoipMessage DoipChannel::ReceiveAnsweringAliveChecks(int timeoutMs) {
    // An entity may check at any time whether its tester is still there, also before it answers
    // the request the tester waits for; the answer is due at once and the wait goes on within
    // the same limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int waitMs = timeoutMs;
    for (;;) {
        DoipMessage message = ReceiveDoip(waitMs);
        if (message.payloadType != kAliveCheckRequest) return message;
        LogDebug(*flavor, 2, "DOIP: alive check request answered while waiting");
        SendAlive();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        waitMs = static_cast<int>(std::max<long long>(left, 1));
    }
}

bool DoipChannel::ActivateRouting() {
    bool secureAgain = false;
    try {
        WriteRoutingActivationRequest();
        const DoipMessage response = ReceiveAnsweringAliveChecks(3000);
        if (response.payloadType != kRoutingActivationResponse)
            throw std::runtime_error(format("RoutingActivationError: unexpected response type 0x%x", response.payloadType));
        if (response.payload.size() < 9)
            throw std::runtime_error(format("RoutingActivationError: unexpected response length %d",
                                            static_cast<int>(response.payload.size())));
        if (GetU16(response.payload.data()) != sourceAddress)
            throw std::runtime_error("RoutingActivationError: Responded address does not correspond source address");
        const uint8_t code = response.payload[4];
        secureAgain = SwitchToTls(code);
        if (!secureAgain) {
            LogRoutingActivationResponseCode(code, *flavor);
            if (code != kRoutingSuccess)
                throw std::runtime_error("RoutingActivationError: Routing Activation is denied by vehicle");
        }
    } catch (const std::runtime_error& error) {
        LogDebug(*flavor, 2, "%s", error.what());
        socket.shutdown();
        return false;
    }
    if (secureAgain) return Connect() && ActivateRouting();
    return true;
}

DoipMessage DoipChannel::ReceiveDoip(int timeoutMs, int messageLimitMs) {
    DoipMessage message = reader.read(socket, timeoutMs, messageLimitMs, !flavor->tool, *flavor);
    TraceReceived(message);
    // An entity that writes its acknowledgement and then its answer (or a response-pending
    // answer and then the final one) as separate small segments with Nagle's algorithm on holds
    // the second until the first is acknowledged: acknowledge at once instead of after the
    // delayed-ACK timer. Nothing else needs it: our next request carries the acknowledgement.
    const bool answerFollows =
        message.payloadType == kDiagnosticMessagePositiveAck ||
        (message.payloadType == kDiagnosticMessage && message.payload.size() >= 7 && message.payload[4] == 0x7F &&
         message.payload[6] == 0x78);
    if (answerFollows && reader.buffered() == 0) socket.acknowledgeNow();
    return message;
}

void DoipChannel::WriteDiagMessage(const std::vector<uint8_t>& data, uint16_t targetAddress) {
    const std::vector<uint8_t> message =
        BuildDiagnosticMessage(sourceAddress, targetAddress, data.data(), data.size(), version());
    TraceSent(message.data(), message.size());
    socket.write(static_cast<int>(message.size()), message.data());
}

bool DoipChannel::SendDiagMessage(const std::vector<uint8_t>& data, uint16_t targetAddress) {
    WriteDiagMessage(data, targetAddress);
    const DoipMessage ack = ReceiveAnsweringAliveChecks(ackTimeoutMs());
    if (ack.payloadType != kDiagnosticMessagePositiveAck)
        throw std::runtime_error(format("DOIP: Unexpected payload type: %x", ack.payloadType));
    if (ack.payload.size() <= 4)
        throw std::runtime_error(format("DOIP: Unexpected payload size: %d", static_cast<int>(ack.payload.size())));
    if (ack.payload[4] != 0) throw std::runtime_error(format("DOIP: Response is not positive: %d", ack.payload[4]));
    if (ack.payload.size() > 5 &&
        !AckEchoMatches(ack.payload.size() - 5, ack.payload.data() + 5, data.size(), data.data()))
        throw std::runtime_error("DOIP: received acknowledgment for unknown request");
    return true;
}

void DoipChannel::SendAlive() {
    const std::vector<uint8_t> message = BuildAliveCheckResponse(sourceAddress, version());
    TraceSent(message.data(), message.size());
    socket.write(static_cast<int>(message.size()), message.data());
}

void DoipChannel::Close() { socket.shutdown(); }

bool DoipChannel::ReconnectWithin(int windowMs, const std::function<bool()>& attempt) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(windowMs);
    while (Clock::now() < deadline) {
        if (keepRestoring && !keepRestoring()) return false;
        if (attempt()) return true;
        if (retryDelayMs > 0) {
            const auto pause = std::min<Clock::duration>(std::chrono::milliseconds(retryDelayMs),
                                                               deadline - Clock::now());
            if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
        }
    }
    return false;
}

bool DoipChannel::Restore(RestoreAction action) {
    socket.shutdown();
    LogDebug(*flavor, 2, "DoipChannel: Try to restore");
    bool announced = false;
    if (action == ListenAnnouncement) {
        const RestoreListen& listen = restoreListen();
        sockets::SocketOptions listening = options;
        listening.targetIp = listen.group;
        listening.sourcePort = listen.port;
        listening.bindSource = true;
        listening.joinMulticast = true;
        const KeepGoing keepGoing = keepRestoring ? keepRestoring : KeepGoing(AlwaysKeepGoing);
        announced = ListenForTarget(listening, listen.seconds, keepGoing);
    }
    if (!announced && connectCheck && !connectCheck()) throw std::runtime_error("DoipChannel: connect hook is failed");
    const int configured = restoreWindowMs ? restoreWindowMs() : -1;
    const int window = configured >= 0 ? configured : 60000;
    if (ReconnectWithin(window, [this] { return Connect() && ActivateRouting(); })) return true;
    throw std::runtime_error("DoipChannel: connection is lost");
}

bool DoipChannel::ListenForTarget(sockets::SocketOptions listening, int seconds, const KeepGoing& keepGoing) {
    UdpSocket udp(*flavor);
    bool opened = udp.open(listening);
    if (!opened && listening.joinMulticast) {
        in_addr v4{};
        if (inet_pton(AF_INET, options.targetIp.c_str(), &v4) == 1) {
            // No IPv6 or no multicast on this host: an IPv4 entity's announcements come over IPv4.
            listening.targetIp = "0.0.0.0";
            listening.joinMulticast = false;
            if (inet_pton(AF_INET, listening.sourceIp.c_str(), &v4) != 1) listening.sourceIp.clear();
            opened = udp.open(listening);
            if (opened) LogError(*flavor, "DoipChannel: IPv6 announcement listener is unavailable, listening over IPv4");
        }
    }
    if (!opened) {
        LogError(*flavor, "DoipChannel: announcement listener is unavailable, restoring without it");
        return false;
    }
    const int cap = flavor->tool ? 2000 : 3000;
    const int readTimeout = seconds < 1 ? cap : std::min(seconds * 1000, cap);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    uint8_t buffer[kAnnouncementBufferSize] = {};
    for (;;) {
        if (!keepGoing()) return false;
        if (seconds > 0 && Clock::now() >= deadline) return false;
        sockets::SocketAddress sender;
        int size = 0;  // the datagram's real length, which may exceed what the buffer holds
        const int held = udp.readFrom(kAnnouncementBufferSize, buffer, readTimeout, sender, &size);
        if (held <= 0) continue;
        TraceDatagram(udp, sender, true, buffer, held);
        std::string from = sockets::GetAddressOfSocketAddress(sender.get());
        if (from.rfind("::ffff:", 0) == 0 && from.find('.') != std::string::npos) from.erase(0, 7);  // IPv4-mapped
        if (!sockets::IsSameHost(sender.get(), options.targetIp)) {
            LogDebug(*flavor, 2, "DoipChannel: announcement from %s ignored, not the target", from.c_str());
            continue;
        }
        const uint16_t address = ProcessVehicleIdentity(buffer, size, nullptr, *flavor);
        if (address == 0) continue;
        if (entityAddress >= 0 && address != entityAddress) {
            LogDebug(*flavor, 2, "DoipChannel: announcement of logical address 0x%x ignored, not the target", address);
            continue;
        }
        return true;
    }
}

bool DoipChannel::ListenVehicleAnnouncement(const sockets::SocketOptions& o, int timeoutS, uint16_t expected,
                                            const PrintLine& printLine, const KeepGoing& keepGoing,
                                            const sockets::Flavor& flavor) {
    sockets::SocketOptions listening = o;
    if (flavor.tool) {
        listening.bindSource = true;
        if (listening.targetIp.empty()) listening.targetIp = "::1";
    }
    UdpSocket udp(flavor);
    if (!udp.open(listening)) throw std::runtime_error("DoipChannel: udp6 is not opened");
    const int cap = flavor.tool ? 2000 : 3000;
    const int readTimeout = timeoutS < 1 ? cap : std::min(timeoutS * 1000, cap);
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
    uint8_t buffer[kAnnouncementBufferSize] = {};
    bool found = false;
    for (;;) {
        if (!keepGoing()) break;
        if (timeoutS > 0 && Clock::now() >= deadline) break;
        int size = 0;  // the datagram's real length, which may exceed what the buffer holds
        const int held = udp.readAny(kAnnouncementBufferSize, buffer, readTimeout, &size);
        if (held <= 0) {
            if (!flavor.tool) std::this_thread::yield();
            continue;
        }
        TraceDatagram(udp, udp.lastSender(), true, buffer, held);
        const uint16_t address = ProcessVehicleIdentity(buffer, size, printLine, flavor);
        if ((expected != 0 && address == expected) || (expected == 0xFFFF && address != 0)) {
            found = true;
            break;
        }
    }
    udp.close();
    return found;
}

bool DoipChannel::PollVehicleIdentity(const sockets::SocketOptions& o, int timeoutS, const PrintLine& printLine,
                                      const KeepGoing& keepGoing, const sockets::Flavor& flavor) {
    UdpSocket udp(flavor);
    if (!udp.open(o)) {
        LogError(flavor, "DoipChannel: udp is not opened");
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
    for (;;) {
        if (!keepGoing()) return false;
        if (timeoutS > 0 && Clock::now() >= deadline) return false;
        if (IsClusterAlive(udp, printLine, flavor)) return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

bool DoipChannel::IsClusterAlive(UdpSocket& udp, const PrintLine& printLine, const sockets::Flavor& flavor) {
    if (!udp.write(sizeof kVehicleIdentificationRequestDatagram, kVehicleIdentificationRequestDatagram)) {
        LogError(flavor, "DoipChannel: Error while sending vehicle identification request");
        return false;
    }
    TraceDatagram(udp, udp.remote(), false, kVehicleIdentificationRequestDatagram,
                  sizeof kVehicleIdentificationRequestDatagram);
    uint8_t buffer[kAnnouncementBufferSize] = {};
    int size = 0;  // the datagram's real length, which may exceed what the buffer holds
    const int held = udp.readAny(kAnnouncementBufferSize, buffer, flavor.tool ? 2000 : 3000, &size);
    if (held <= 0) {
        LogError(flavor, "DoipChannel: Error while read vehicle identification response");
        return false;
    }
    TraceDatagram(udp, udp.lastSender(), true, buffer, held);
    return ProcessVehicleIdentity(buffer, size, printLine, flavor) != 0;
}

}  // namespace doip
