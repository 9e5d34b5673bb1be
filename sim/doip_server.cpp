/*
 * Simulates a DoIP entity in front of an EcuModel. start() opens a TCP listener, an optional TLS
 * listener and a UDP socket, then runs a worker thread that polls them together with at most one
 * tester connection; a newly accepted tester replaces the current one. On TCP a routing activation
 * must succeed before diagnostic messages are acknowledged and passed to EcuModel::handle, whose
 * answers return as diagnostic messages. UDP answers vehicle identification, entity status and
 * power mode requests. Configured faults (refused routing, missing or negative acknowledgements,
 * split writes, dropped connections, held answers, early alive checks) are injected along this
 * path and reported to the model through note; Impl holds the state that the lambdas in run()
 * share.
 */
#include "sim/doip_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "doip/wire/doip_wire.h"
#include "sim/sim_log.h"
#include "sockets/tcp_socket.h"
#include "sockets/tls.h"
#include "sockets/udp_socket.h"

namespace ecusim {
namespace {

// Socket errors are logged at level 0, and socket debug output one level above its own.
void flavorError(const char* text) { logLine(0, "%s", text); }
void flavorDebug(int level, const char* text) { logLine(level + 1, "%s", text); }
const sockets::Flavor kSimFlavor{flavorError, flavorDebug, false};

using Clock = std::chrono::steady_clock;

// Payload types and codes this entity answers besides those of the shared wire format.
constexpr uint16_t kVehicleIdentificationRequestEid = 0x0002;
// Identification by EID carries a 6-byte payload and identification by VIN a 17-byte one, as
// handleUdp checks.
constexpr uint16_t kVehicleIdentificationRequestVin = 0x0003;
constexpr uint16_t kEntityStatusRequest = 0x4001;
constexpr uint16_t kEntityStatusResponse = 0x4002;
constexpr uint16_t kPowerModeRequest = 0x4003;
constexpr uint16_t kPowerModeResponse = 0x4004;
constexpr uint8_t kNodeTypeNode = 0x01;
constexpr uint8_t kPowerModeReady = 0x01;
constexpr uint8_t kNackIncorrectPattern = 0x00;
constexpr uint8_t kNackUnknownPayloadType = 0x01;
constexpr uint8_t kNackInvalidLength = 0x04;
// Time allowed for acceptTls on a new TLS connection, in milliseconds.
constexpr int kTlsHandshakeMs = 5000;

}  // namespace

// Touched only by the worker thread while it runs; stop() joins that thread before it uses conn.
struct DoipServer::Impl {
    sockets::TcpListener listener;
    UdpSocket udp{kSimFlavor};
    std::unique_ptr<TCPSocket> conn;
    sockets::TcpListener tlsListener;
    std::shared_ptr<sockets::TlsContext> tls;
    bool connTls = false;            // the current connection runs over TLS
    // Set by a successful routing activation and cleared by every new connection or close;
    // diagnostic messages are refused while false.
    bool routed = false;
    // Source address of the routing activation request; answers are addressed to it.
    uint16_t tester = 0;
    // Counts each diagnostic message at least 5 bytes long, refused ones included; it is used only
    // in notes.
    int diagCount = 0;
    int ackFaultCount = 0;           // messages counted for the acknowledgement faults
    std::vector<Answer> held;        // answers waiting for the tester's next connection
    // Counts TransferData (0x36) messages over the server's whole run; it is not reset when a
    // connection closes.
    int transferCount = 0;
    // The drop fault fires once per server run.
    bool dropDone = false;
    // Loaded from the configuration by start(); each refused activation consumes one.
    int refuseLeft = 0;
    // Announcements left in the current burst; closeConn reloads it for the next tester.
    int announceLeft = 0;
    Clock::time_point nextAnnounce;
    Clock::time_point nextAlive;
    bool aliveOutstanding = false;   // an alive check waits for its answer
    Clock::time_point aliveSentAt;
    uint16_t aliveTester = 0;        // the address its answer must carry
    // The alive check before routing is injected once per server run, not once per connection.
    bool aliveBeforeRoutingDone = false;
    Clock::time_point nextPeriodicAnnounce;
};

DoipServer::DoipServer(EcuModel& model, DoipServerConfig config)
    : model_(model), cfg_(std::move(config)), impl_(std::make_unique<Impl>()) {}

// Joins a running thread through stop().
DoipServer::~DoipServer() { stop(); }

void DoipServer::start() {
    // run() copies exactly 17 VIN bytes into the announcement, and handleUdp compares 17 bytes.
    if (cfg_.vin.size() != 17) throw std::runtime_error("DoIP server: the VIN must have 17 characters");
    if (!impl_->listener.open(cfg_.ip, cfg_.port, kSimFlavor))
        throw std::runtime_error("DoIP server: cannot listen on TCP " + cfg_.ip + " port " + std::to_string(cfg_.port));
    // The port comes from the listener rather than the configuration.
    tcpPort_ = impl_->listener.port();
    // A negative TLS port leaves TLS off; with a client CA file the tester must present a
    // certificate.
    if (cfg_.tls.port >= 0) {
        sockets::TlsSettings settings;
        settings.server = true;
        settings.certFile = cfg_.tls.certFile;
        settings.keyFile = cfg_.tls.keyFile;
        settings.caFile = cfg_.tls.clientCaFile;
        std::string error;
        impl_->tls = sockets::TlsContext::Create(settings, error);
        if (!impl_->tls) throw std::runtime_error("DoIP server: " + error);
        if (!impl_->tlsListener.open(cfg_.ip, static_cast<uint16_t>(cfg_.tls.port), kSimFlavor))
            throw std::runtime_error("DoIP server: cannot listen on TCP " + cfg_.ip + " port " + std::to_string(cfg_.tls.port));
        tlsPort_ = impl_->tlsListener.port();
        logLine(0, "DoIP over TLS on TCP port %u%s%s", tlsPort_, cfg_.tls.clientCaFile.empty() ? "" : ", tester certificate required",
                cfg_.tls.required ? ", TLS required" : "");
    }
    sockets::SocketOptions u;
    // Announcements go to announceIp, or to the server's own address when that is empty. The
    // source port is udpPort, or the TCP port when udpPort is negative.
    u.targetIp = cfg_.announceIp.empty() ? cfg_.ip : cfg_.announceIp;
    u.targetPort = cfg_.announcePort;
    u.sourceIp = cfg_.ip;
    u.sourcePort = cfg_.udpPort >= 0 ? static_cast<uint16_t>(cfg_.udpPort) : cfg_.port;
    u.bindSource = true;
    if (!impl_->udp.open(u))
        throw std::runtime_error("DoIP server: cannot bind UDP " + cfg_.ip + " port " + std::to_string(u.sourcePort));
    udpPort_ = impl_->udp.localPort();
    // Announcements may go to a broadcast address, as an ECU's do on IPv4 (255.255.255.255).
    const int broadcast = 1;
    ::setsockopt(impl_->udp.fd(), SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);
    impl_->refuseLeft = cfg_.faults.refuseRouting;
    // Announcement bursts are enabled only with an announce address; the first goes out on the
    // first pass of the loop.
    if (!cfg_.announceIp.empty()) {
        impl_->announceLeft = cfg_.announceCount;
        impl_->nextAnnounce = Clock::now();
    }
    logLine(0, "DoIP server on %s TCP port %u UDP port %u, logical address 0x%04X", cfg_.ip.c_str(), tcpPort_, udpPort_,
            cfg_.logicalAddress);
    // Cleared before the thread starts so that run() does not leave its loop at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void DoipServer::stop() {
    stop_ = true;
    // The thread is joined before the connection is closed here, so both never touch it at once.
    if (thread_.joinable()) thread_.join();
    if (impl_->conn) {
        ::shutdown(impl_->conn->fd(), SHUT_RDWR);
        impl_->conn.reset();
        // The open alive check is reported before connectionLost, in the same order as closeConn.
        endAliveCheck();
        model_.connectionLost();
    }
    impl_->listener.close();
    impl_->tlsListener.close();
    impl_->udp.close();
}

// When a connection ends with an alive check unanswered, reports to the model how many
// milliseconds it waited; otherwise it does nothing.
void DoipServer::endAliveCheck() {
    Impl& s = *impl_;
    if (!s.aliveOutstanding) return;
    s.aliveOutstanding = false;
    model_.aliveCheckOpenAtClose(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.aliveSentAt).count());
}

void DoipServer::run() {
    Impl& s = *impl_;
    // Built once and reused for every announcement and every vehicle identification answer.
    std::vector<uint8_t> announcement;
    {
        uint8_t vin[17];
        for (int i = 0; i < 17; ++i) vin[i] = static_cast<uint8_t>(cfg_.vin[static_cast<size_t>(i)]);
        announcement = doip::BuildVehicleAnnouncement(vin, cfg_.logicalAddress, cfg_.eid, cfg_.gid);
        // Appends zero bytes and rewrites the 4-byte big-endian payload length at header offset 4.
        // A 32-byte payload plus 3 extra bytes gives length 35, written 00 00 00 23.
        if (cfg_.announcementExtraBytes > 0) {
            const uint32_t length = static_cast<uint32_t>(announcement.size() - doip::kHeaderSize) +
                                    static_cast<uint32_t>(cfg_.announcementExtraBytes);
            announcement.resize(announcement.size() + static_cast<size_t>(cfg_.announcementExtraBytes), 0x00);
            for (int i = 0; i < 4; ++i) announcement[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        }
    }
    // A fixed seed, so the piece sizes repeat from run to run.
    std::mt19937 pieces(0x5EED);
    int messagesSent = 0;
    std::vector<uint8_t> heldAck;  // with ackWithAnswer: the acknowledgement waiting for its answer
    // Writes a message in random pieces of 1..7 bytes, with 200 µs between them. Each
    // splitPauseEvery-th message pauses splitPauseMs after byte 3, inside the header; the next one
    // pauses after the first payload byte. With every = 3, messages 3 and 6 pause in the header
    // and 1, 4 and 7 in the payload.
    auto writeSplit = [&](const std::vector<uint8_t>& msg) {
        const int every = std::max(cfg_.faults.splitPauseEvery, 1);
        const int n = ++messagesSent;
        // Where this message pauses: inside its header, inside its payload, or not at all.
        size_t pauseAt = 0;
        if (n % every == 0) pauseAt = 3;
        if (n % every == 1 && msg.size() > static_cast<size_t>(doip::kHeaderSize) + 1) pauseAt = doip::kHeaderSize + 1;
        for (size_t done = 0; done < msg.size() && s.conn;) {
            size_t piece = std::uniform_int_distribution<size_t>(1, 7)(pieces);
            piece = std::min(piece, msg.size() - done);
            // Shortens the piece so it ends exactly at the pause point. A pauseAt of 0 is never
            // reached, because done is at least 1 after each piece.
            if (pauseAt > done && pauseAt < done + piece) piece = pauseAt - done;
            s.conn->write(static_cast<int>(piece), msg.data() + done);
            done += piece;
            if (done == pauseAt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.faults.splitPauseMs));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // separate segments
            }
        }
    };
    // A held acknowledgement is prepended, so it and this message leave in one write or one split
    // sequence. Nothing is sent without a connection.
    auto send = [&](const std::vector<uint8_t>& msg) {
        if (!s.conn) return;
        std::vector<uint8_t> out;
        const std::vector<uint8_t>* bytes = &msg;
        if (!heldAck.empty()) {
            out = std::move(heldAck);
            heldAck.clear();
            out.insert(out.end(), msg.begin(), msg.end());
            bytes = &out;
        }
        if (cfg_.faults.splitWrites) {
            writeSplit(*bytes);
        } else {
            s.conn->write(static_cast<int>(bytes->size()), bytes->data());
        }
    };
    // An abortive close shuts the socket in both directions before it is released. Routing, the
    // TLS flag and any held acknowledgement go with the connection, while held answers stay for
    // the next tester. The announcement burst restarts one interval later.
    auto closeConn = [&](bool abortive, const char* why) {
        if (!s.conn) return;
        logLine(1, "DoIP connection closed: %s", why);
        heldAck.clear();
        if (abortive) ::shutdown(s.conn->fd(), SHUT_RDWR);
        s.conn.reset();
        endAliveCheck();
        s.routed = false;
        s.connTls = false;
        model_.connectionLost();
        if (!cfg_.announceIp.empty()) {
            s.announceLeft = cfg_.announceCount;
            s.nextAnnounce = Clock::now() + std::chrono::milliseconds(cfg_.announceIntervalMs);
        }
    };
    // Sleeps in steps of at most 20 ms and returns early once stop_ is set, so stop() is not held
    // up by long answer delays.
    auto sleepMs = [&](int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    };
    // UDS answers go to the routed tester as diagnostic messages, each after its delay.
    auto sendAnswers = [&](const std::vector<Answer>& answers) {
        for (const Answer& a : answers) {
            // Delays add up: answers with 100 and 50 ms go out at about 100 and 150 ms.
            if (a.delayMs > 0) sleepMs(a.delayMs);
            send(doip::BuildDiagnosticMessage(cfg_.logicalAddress, s.tester, a.bytes.data(), a.bytes.size(), doip::kDefaultVersion));
        }
    };
    // Only one alive check is tracked; a new one replaces the tester address and send time of the
    // previous one.
    auto sendAliveCheck = [&](uint16_t tester) {
        send(doip::BuildAliveCheckRequest());
        model_.aliveCheckSent();
        s.aliveOutstanding = true;
        s.aliveSentAt = Clock::now();
        s.aliveTester = tester;
    };
    auto announce = [&] { s.udp.write(static_cast<int>(announcement.size()), announcement.data()); };
    auto handleDiagnostic = [&](const std::vector<uint8_t>& p) {
        // The payload is source address, target address and then UDS. The minimum of 5 bytes
        // guarantees uds[0] below.
        if (p.size() < 5) {
            send(doip::BuildMessage(doip::kGenericNack, {kNackInvalidLength}, doip::kDefaultVersion));
            return;
        }
        const uint16_t sa = doip::GetU16(p.data()), ta = doip::GetU16(p.data() + 2);
        const std::vector<uint8_t> uds(p.begin() + 4, p.end());
        ++s.diagCount;
        // The violation is reported, but the message is still processed.
        if (cfg_.tls.required && !s.connTls) model_.plainTextViolation(uds);
        // Refusal code 0x02 is used for an unrouted connection or a foreign source, and 0x03 for
        // an unknown target, below. Neither message reaches the model.
        if (!s.routed || sa != s.tester) {
            send(doip::BuildDiagnosticAck(false, cfg_.logicalAddress, sa, 0x02, {}));
            model_.note("diagnostic message from an unrouted source address refused");
            return;
        }
        if (ta != cfg_.logicalAddress && ta != cfg_.functionalAddress) {
            send(doip::BuildDiagnosticAck(false, ta, sa, 0x03, {}));
            model_.note("diagnostic message to an unknown target address refused");
            return;
        }
        // A negative ackFaultSid counts every message. Otherwise only messages starting with that
        // service are counted: with sid 0x36 and missingAckAt 3, the third TransferData gets no
        // acknowledgement and never reaches the model.
        const bool counted = cfg_.faults.ackFaultSid < 0 || uds[0] == cfg_.faults.ackFaultSid;
        if (counted) ++s.ackFaultCount;
        if (counted && s.ackFaultCount == cfg_.faults.missingAckAt) {
            model_.note("diagnostic message " + std::to_string(s.diagCount) + " lost: no acknowledgement (injected fault)");
            return;
        }
        if (counted && s.ackFaultCount == cfg_.faults.negativeAckAt) {
            send(doip::BuildDiagnosticAck(false, ta, sa, cfg_.faults.negativeAckCode, {}));
            model_.note("diagnostic message " + std::to_string(s.diagCount) + " negatively acknowledged (injected fault)");
            return;
        }
        // The positive acknowledgement echoes at most ackEchoBytes leading UDS bytes.
        const size_t echo = std::min(cfg_.ackEchoBytes, uds.size());
        std::vector<uint8_t> ack =
            doip::BuildDiagnosticAck(true, ta, sa, 0x00, std::vector<uint8_t>(uds.begin(), uds.begin() + static_cast<long>(echo)));
        if (!cfg_.faults.ackWithAnswer) send(ack);
        std::vector<Answer> answers = model_.handle(uds, ta == cfg_.functionalAddress);
        if (cfg_.faults.ackWithAnswer) {
            // Held only when the first answer is immediate; with a delay, or no answer, the
            // acknowledgement leaves at once so the tester is not kept waiting.
            if (!answers.empty() && answers.front().delayMs <= 0) {
                heldAck = std::move(ack);  // goes out with the first answer, in one write
            } else {
                send(ack);
            }
        }
        // Held answers from earlier drops are discarded too. closeConn also clears a held
        // acknowledgement, so it never goes out.
        if (model_.takePowerLoss()) {  // the ECU went down before it could answer
            s.held.clear();
            closeConn(true, "power lost (injected fault)");
            return;
        }
        bool drop = false;
        // The counter advances on every TransferData, but the drop happens only once, when it
        // equals dropAfterTransferData.
        if (uds[0] == 0x36 && ++s.transferCount == cfg_.faults.dropAfterTransferData && !s.dropDone) {
            drop = true;
            s.dropDone = true;
        }
        if (drop && cfg_.faults.dropBeforeAnswer) {
            // Flushes a held acknowledgement on its own so the tester still sees it before the
            // connection drops.
            if (!heldAck.empty()) send({});
            model_.note("connection dropped after TransferData " + std::to_string(s.transferCount) + ", before its answer (injected fault)");
            closeConn(true, "injected fault");
            return;
        }
        if (drop && cfg_.faults.dropWhilePending) {
            // A response-pending answer (7F SID 78) goes out before the drop. The model's real
            // answers are stored after closeConn and delivered after the next successful routing
            // activation.
            sendAnswers({Answer{{0x7F, uds[0], 0x78}}});
            model_.note("connection dropped after TransferData " + std::to_string(s.transferCount) +
                        " while its answer is pending (injected fault)");
            closeConn(true, "injected fault");
            s.held = std::move(answers);
            return;
        }
        sendAnswers(answers);
        if (drop) {
            model_.note("connection dropped after TransferData " + std::to_string(s.transferCount) + ", after its answer (injected fault)");
            closeConn(true, "injected fault");
        }
    };
    auto handleTcp = [&]() {
        // Reads one message with a 2000 ms timeout. An exception thrown while handling it reaches
        // the catch in the loop, which closes the connection.
        DoipMessage m = doip::ReadMessage(*s.conn, 2000, false, kSimFlavor);
        switch (m.payloadType) {
            case doip::kRoutingActivationRequest: {
                if (m.payload.size() < 7) {
                    send(doip::BuildMessage(doip::kGenericNack, {kNackInvalidLength}, doip::kDefaultVersion));
                    closeConn(false, "short routing activation request");
                    return;
                }
                const uint16_t sa = doip::GetU16(m.payload.data());
                // Refusals are checked in order: TLS required, then injected refusals, then a
                // tester address that differs from the configured one. An injected refusal is
                // consumed only when the TLS check passes.
                uint8_t code = doip::kRoutingSuccess;
                if (cfg_.tls.required && !s.connTls) {
                    code = doip::kRoutingTlsRequired;
                    model_.note("plain routing activation answered: TLS required");
                } else if (s.refuseLeft > 0) {
                    --s.refuseLeft;
                    code = cfg_.faults.refuseRoutingCode;
                    model_.note("routing activation refused (injected fault)");
                } else if (cfg_.testerAddress >= 0 && sa != cfg_.testerAddress) {
                    code = 0x00;
                    model_.note("routing activation for an unknown tester address refused");
                }
                // The alive check goes out before the routing answer, and even when routing is
                // then refused.
                if (cfg_.faults.aliveCheckBeforeRouting && !s.aliveBeforeRoutingDone) {
                    s.aliveBeforeRoutingDone = true;
                    model_.note("alive check sent before the routing activation answer (injected fault)");
                    sendAliveCheck(sa);
                }
                send(doip::BuildRoutingActivationResponse(sa, cfg_.logicalAddress, code));
                if (code != doip::kRoutingSuccess) {
                    closeConn(false, "routing activation refused");
                    return;
                }
                s.routed = true;
                s.tester = sa;
                // The first periodic alive check falls one full interval after activation.
                s.nextAlive = Clock::now() + std::chrono::milliseconds(cfg_.aliveCheckEveryMs);
                logLine(1, "DoIP routing activated for tester 0x%04X", sa);
                {
                    // Which tester, from where: a station with several benches proves with it
                    // that each ECU was driven only by the run meant for it.
                    sockets::SocketAddress peer;
                    socklen_t len = sizeof peer.storage;
                    // When the peer address cannot be read, the note shows "?".
                    if (::getpeername(s.conn->fd(), peer.get(), &len) != 0) len = 0;
                    char text[96];
                    snprintf(text, sizeof text, "routing activated for tester 0x%04X from %s", sa,
                             len != 0 ? sockets::GetAddressOfSocketAddress(peer.get()).c_str() : "?");
                    model_.note(text);
                }
                // Held answers go to whichever tester next activates routing, addressed to its
                // source address.
                if (!s.held.empty()) {
                    // Answers the ECU finished while the tester was away go to its new connection.
                    model_.note("held answer delivered on the new connection");
                    sendAnswers(s.held);
                    s.held.clear();
                }
                return;
            }
            case doip::kDiagnosticMessage:
                handleDiagnostic(m.payload);
                return;
            case doip::kAliveCheckResponse: {
                // A payload too short for an address gives -1, which never matches aliveTester.
                const int sa = m.payload.size() >= 2 ? doip::GetU16(m.payload.data()) : -1;
                logLine(1, "DoIP alive check answered by 0x%04X", sa);
                const bool awaited = s.aliveOutstanding;
                // Any response ends the outstanding check, even one with a wrong address.
                s.aliveOutstanding = false;
                if (awaited && sa == s.aliveTester) {
                    model_.aliveCheckAnswered();
                } else if (!awaited) {
                    model_.note("alive check response without a request");
                } else {
                    char text[96];
                    snprintf(text, sizeof text, "alive check answered with source address 0x%04X, not the tester's", sa);
                    model_.note(text);
                }
                return;
            }
            default:
                // Unknown to a DoIP entity on TCP (entity status, power mode and identification
                // belong to UDP): the message is discarded, the connection stays usable.
                send(doip::BuildMessage(doip::kGenericNack, {kNackUnknownPayloadType}, doip::kDefaultVersion));
                model_.note("TCP message of unknown payload type answered with a generic negative acknowledgement");
                return;
        }
    };
    auto handleUdp = [&]() {
        uint8_t buf[512];
        sockets::SocketAddress from;
        const int n = s.udp.readFrom(sizeof buf, buf, 0, from);
        // Datagrams shorter than a header are ignored without an answer.
        if (n < doip::kHeaderSize) return;
        auto answer = [&](uint16_t type, const std::vector<uint8_t>& payload) {
            const std::vector<uint8_t> msg = doip::BuildMessage(type, payload, doip::kDefaultVersion);
            s.udp.writeTo(static_cast<int>(msg.size()), msg.data(), from);
        };
        const doip::Header h = doip::ParseHeader(buf);
        if (!doip::IsHeaderValid(h)) {
            answer(doip::kGenericNack, {kNackIncorrectPattern});
            return;
        }
        // A datagram longer than the 512-byte buffer is cut, so its length no longer matches and
        // it gets this answer.
        if (h.payloadLength != static_cast<uint32_t>(n - doip::kHeaderSize)) {
            answer(doip::kGenericNack, {kNackInvalidLength});
            return;
        }
        const uint8_t* payload = buf + doip::kHeaderSize;
        // Expected payload length of each request this entity answers on UDP.
        int want = -1;
        // Two steps: first the payload length each request type must have, then its content.
        switch (h.payloadType) {
            case doip::kVehicleIdentificationRequest: want = 0; break;
            case kVehicleIdentificationRequestEid: want = 6; break;
            case kVehicleIdentificationRequestVin: want = 17; break;
            case kEntityStatusRequest: want = 0; break;
            case kPowerModeRequest: want = 0; break;
            default:
                answer(doip::kGenericNack, {kNackUnknownPayloadType});
                model_.note("UDP message of unknown payload type answered with a generic negative acknowledgement");
                return;
        }
        if (h.payloadLength != static_cast<uint32_t>(want)) {
            answer(doip::kGenericNack, {kNackInvalidLength});
            return;
        }
        switch (h.payloadType) {
            case kVehicleIdentificationRequestEid:
                // Only the first 6 bytes of cfg_.eid are compared.
                if (!std::equal(payload, payload + 6, cfg_.eid)) return;  // another entity's EID: no answer
                break;
            case kVehicleIdentificationRequestVin:
                if (!std::equal(payload, payload + 17, cfg_.vin.begin())) return;  // another vehicle: no answer
                break;
            case kEntityStatusRequest: {
                // A node (not a gateway), one tester connection at a time, the largest message it reads.
                std::vector<uint8_t> st{kNodeTypeNode, 1, static_cast<uint8_t>(s.conn ? 1 : 0)};
                // Maximum data size: a full header plus the largest payload, as 4 bytes.
                doip::PutU32(st, doip::kHeaderSize + doip::kMaxPayloadLength);
                answer(kEntityStatusResponse, st);
                logLine(1, "DoIP entity status answered");
                return;
            }
            case kPowerModeRequest:
                answer(kPowerModeResponse, {kPowerModeReady});
                logLine(1, "DoIP diagnostic power mode answered");
                return;
            default:
                break;
        }
        // The plain identification request and matching EID or VIN requests are all answered with
        // the announcement, sent to the requester only.
        s.udp.writeTo(static_cast<int>(announcement.size()), announcement.data(), from);
        logLine(1, "DoIP vehicle identification answered");
    };

    // Each pass waits up to 20 ms on the listeners, UDP and the connection, then handles what is
    // ready and the timers.
    while (!stop_) {
        pollfd fds[4] = {{s.listener.fd(), POLLIN, 0}, {s.udp.fd(), POLLIN, 0}, {s.conn ? s.conn->fd() : -1, POLLIN, 0},
                         {s.tlsListener.fd(), POLLIN, 0}};
        // Bytes TLS has already taken from the socket are not seen by poll: no waiting then.
        const bool buffered = s.conn && s.conn->hasPending();
        ::poll(fds, 4, buffered ? 0 : 20);
        try {
            // Index 0 is the plain listener and 3 the TLS one; each connection accepted replaces
            // the current one.
            for (int which : {0, 3}) {
                if ((fds[which].revents & POLLIN) == 0) continue;
                const bool overTls = which == 3;
                const int fd = overTls ? s.tlsListener.accept(0) : s.listener.accept(0);
                if (fd < 0) continue;
                // The previous tester is dropped before the handshake, so a failed TLS attempt
                // still ends its connection.
                closeConn(false, "a new tester connected");
                // Acknowledgement and answer go out as separate small writes; without
                // this the answer waits for the tester's delayed ACK of the first.
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto conn = std::make_unique<TCPSocket>(fd, kSimFlavor);
                sockets::TlsInfo negotiated;
                if (overTls) {
                    std::string error;
                    if (!conn->acceptTls(s.tls, kTlsHandshakeMs, error)) {
                        logLine(0, "TLS handshake with a tester failed: %s", error.c_str());
                        model_.note("TLS handshake refused: " + error);
                        ::shutdown(fd, SHUT_RDWR);
                        continue;
                    }
                    negotiated = conn->tlsInfo();
                    logLine(1, "TLS %s %s%s", negotiated.version.c_str(), negotiated.cipher.c_str(),
                            negotiated.resumed ? " (resumed)" : "");
                }
                s.conn = std::move(conn);
                s.connTls = overTls;
                // Routing must be activated again on every new connection.
                s.routed = false;
                ++connections_;
                model_.connectionOpened(overTls, negotiated.version, negotiated.cipher);
                logLine(1, "DoIP tester connected");
            }
            if (fds[1].revents & POLLIN) handleUdp();
            // Hang-up and error also lead here, so the read sees the closed socket. Bytes TLS has
            // buffered are handled even without a poll event.
            if (s.conn && (buffered || (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))) handleTcp();
            const auto now = Clock::now();
            if (s.announceLeft > 0 && now >= s.nextAnnounce) {
                announce();
                --s.announceLeft;
                s.nextAnnounce = now + std::chrono::milliseconds(cfg_.announceIntervalMs);
            }
            // nextPeriodicAnnounce starts at the clock's epoch, so the first periodic announcement
            // goes out on the first pass.
            if (cfg_.announceEveryMs > 0 && !cfg_.announceIp.empty() && now >= s.nextPeriodicAnnounce) {
                announce();
                s.nextPeriodicAnnounce = now + std::chrono::milliseconds(cfg_.announceEveryMs);
            }
            // An externally requested alive check is consumed on every pass. It is sent even on an
            // unrouted connection, addressed to the configured tester address.
            bool alive = aliveCheckWanted_.exchange(false);
            // Periodic alive checks run only while routed and with none outstanding.
            if (cfg_.aliveCheckEveryMs > 0 && s.routed && !s.aliveOutstanding && now >= s.nextAlive) {
                alive = true;
                s.nextAlive = now + std::chrono::milliseconds(cfg_.aliveCheckEveryMs);
            }
            if (alive && s.conn) sendAliveCheck(s.routed ? s.tester : static_cast<uint16_t>(cfg_.testerAddress));
        } catch (const std::exception& e) {
            // A failure anywhere in the pass closes the connection gracefully, with the exception
            // text as the logged reason.
            closeConn(false, e.what());
        }
    }
}

}  // namespace ecusim
