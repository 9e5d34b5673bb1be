// DoIP (ISO 13400-2) wire format shared by the flasher, the send/receive tool and the
// simulator: generic header, payload layouts, reception limits, vehicle identity parsing,
// and the texts of routing activation and acknowledgement codes.
//
// All multi-byte fields are big-endian on the wire. A message is the 8-byte generic header
//   [version][~version][payload type: 2][payload length: 4]
// followed by the payload. Typical use:
//   auto msg = doip::BuildMessage(doip::kDiagnosticMessage, payload, version);   // build
//   doip::Header h = doip::ParseHeader(bytes);                                    // parse
//   if (!doip::IsHeaderValid(h) || h.payloadLength > doip::kMaxPayloadLength) ... // check
//   DoipMessage m = doip::ReadMessage(socket, timeoutMs);                         // TCP read
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "doip/wire/data2hex.h"
#include "sockets/flavor.h"

class TCPSocket;

// One DoIP message read from TCP: payload type (host order) and exactly the payload bytes.
struct DoipMessage {
    uint16_t payloadType = 0;
    std::vector<uint8_t> payload;
};

namespace doip {

using ::DoipMessage;

// Payload types.
constexpr uint16_t kGenericNack = 0x0000;
constexpr uint16_t kVehicleIdentificationRequest = 0x0001;
constexpr uint16_t kVehicleAnnouncement = 0x0004;  // also the identification response
constexpr uint16_t kRoutingActivationRequest = 0x0005;
constexpr uint16_t kRoutingActivationResponse = 0x0006;
constexpr uint16_t kAliveCheckRequest = 0x0007;
constexpr uint16_t kAliveCheckResponse = 0x0008;
constexpr uint16_t kDiagnosticMessage = 0x8001;
constexpr uint16_t kDiagnosticMessagePositiveAck = 0x8002;
constexpr uint16_t kDiagnosticMessageNegativeAck = 0x8003;

constexpr uint8_t kDefaultVersion = 0x02;
constexpr int kHeaderSize = 8;
constexpr uint32_t kMaxPayloadLength = 100000;  // largest accepted payload of a TCP message
constexpr int kAnnouncementBufferSize = 41;     // header + 33 payload bytes
constexpr int kAnnouncementMinPayload = 33;     // payload length must exceed 32
constexpr uint16_t kPort = 13400;               // UDP discovery and TCP data port
constexpr uint8_t kRoutingSuccess = 0x10;
constexpr uint16_t kTlsPort = 3496;              // TCP data port of TLS connections
constexpr uint8_t kRoutingTlsRequired = 0x07;    // routing activation refused: TLS required

// The fixed vehicle identification request: 02 FD 00 01 00 00 00 00 (whatever the version).
extern const uint8_t kVehicleIdentificationRequestDatagram[8];

struct Header {
    uint8_t version = 0;
    uint8_t inverseVersion = 0;
    uint16_t payloadType = 0;
    uint32_t payloadLength = 0;
};

// Reads the 8 header bytes at `bytes`.
Header ParseHeader(const uint8_t* bytes);
// The inverse version byte is the complement of the version (the version itself is not checked).
bool IsHeaderValid(const Header& header);

// The 8-byte generic header with the given version (the tool and the simulator use 0x02).
std::vector<uint8_t> CreateBaseDatagram(uint16_t payloadType, int payloadLength, uint8_t version);
// Header + payload.
std::vector<uint8_t> BuildMessage(uint16_t payloadType, const std::vector<uint8_t>& payload, uint8_t version);

// Appends a big-endian field.
void PutU16(std::vector<uint8_t>& out, uint16_t value);
void PutU32(std::vector<uint8_t>& out, uint32_t value);
// Reads a big-endian field; the caller checks the length.
uint16_t GetU16(const uint8_t* bytes);
uint32_t GetU32(const uint8_t* bytes);

// Tester side.
std::vector<uint8_t> BuildRoutingActivationRequest(uint16_t sourceAddress, uint8_t version);
std::vector<uint8_t> BuildAliveCheckResponse(uint16_t sourceAddress, uint8_t version);
std::vector<uint8_t> BuildDiagnosticMessage(uint16_t sourceAddress, uint16_t targetAddress, const uint8_t* data,
                                            size_t length, uint8_t version);
// The same message appended to `out` (a buffer kept between messages needs no new allocation).
void AppendDiagnosticMessage(std::vector<uint8_t>& out, uint16_t sourceAddress, uint16_t targetAddress,
                             const uint8_t* data, size_t length, uint8_t version);

// Entity side (simulator, test peers).
std::vector<uint8_t> BuildRoutingActivationResponse(uint16_t testerAddress, uint16_t entityAddress, uint8_t code,
                                                    uint8_t version = kDefaultVersion);
std::vector<uint8_t> BuildAliveCheckRequest(uint8_t version = kDefaultVersion);
// 0x8002 when positive, else 0x8003; `echo` (may be empty) follows the code.
std::vector<uint8_t> BuildDiagnosticAck(bool positive, uint16_t sourceAddress, uint16_t targetAddress, uint8_t code,
                                        const std::vector<uint8_t>& echo, uint8_t version = kDefaultVersion);
// Vehicle announcement / identification response with all 33 payload bytes.
std::vector<uint8_t> BuildVehicleAnnouncement(const uint8_t (&vin)[17], uint16_t logicalAddress,
                                              const uint8_t (&eid)[6], const uint8_t (&gid)[6],
                                              uint8_t furtherAction = 0, uint8_t syncStatus = 0,
                                              uint8_t version = kDefaultVersion);

// How long the rest of a message may take once its first byte has arrived: long enough for
// a TCP retransmission (at least 200 ms on Linux) or an entity that writes in pieces.
constexpr int kMessageLimitMs = 2000;

// Reads DoIP messages from a TCP stream without ever losing its position: the wait given to
// read decides only whether a message has begun; once its first byte is there, the rest
// (header and payload) is read to its end within the message limit. With a read-ahead
// capacity, whatever else has already arrived (say an acknowledgement and the answer in one
// segment) is kept for the next call, which then needs no system call; without one, exactly
// the bytes of one message are taken from the socket. The reader belongs to one connection:
// clear it whenever the socket is opened again.
class MessageReader {
public:
    explicit MessageReader(size_t readAhead = 0);
    // One message. `timeoutMs` bounds the wait for its first byte (TcpTimeout: nothing was
    // taken from the stream); `messageLimitMs` bounds the rest from there, -1 meaning
    // min(kMessageLimitMs, timeoutMs). Throws std::runtime_error "DoipChannel: not valid header"
    // or "DoipChannel: Message payload too large". A message left incomplete by a timeout is
    // never a plain TcpTimeout (which would read as silence): the timeout is logged as
    // "TCP: %s" (debug 2) and, with `wrapFailures` (the flasher), rethrown as "DoipChannel:
    // header is ok, Can't get payload" (any payload failure) or "DoipChannel: header is
    // incomplete"; without it (the tool, the simulator) as TcpConnectionBroken. Other failures
    // inside the header, and without `wrapFailures` inside the payload, pass through.
    DoipMessage read(TCPSocket& socket, int timeoutMs, int messageLimitMs, bool wrapFailures,
                     const sockets::Flavor& flavor = sockets::FlasherFlavor());
    void clear() { begin_ = end_ = 0; }
    size_t buffered() const { return end_ - begin_; }
    // The generic header of the message read last, as it came (for the trace).
    const uint8_t* lastHeader() const { return lastHeader_; }

private:
    uint8_t lastHeader_[kHeaderSize] = {};
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool readAhead_;
};

// One message with a reader of no read-ahead (exactly its bytes are taken from the socket),
// the message limit min(kMessageLimitMs, timeoutMs). See MessageReader::read.
DoipMessage ReadMessage(TCPSocket& socket, int timeoutMs, bool wrapPayloadFailure = true,
                        const sockets::Flavor& flavor = sockets::FlasherFlavor());

// Parses a vehicle announcement held in the 41-byte buffer; `size` is the length of the whole
// datagram received (a longer datagram is evaluated on the 41 bytes in the buffer).
// Returns the announced logical address, 0 when it is not a valid announcement. Hands the
// four display lines to printLine when set. The tool flavour logs its first line as
// "DoipChannel: Received ..." instead of "DoipChannel: VehicleIdentity Received ...".
uint16_t ProcessVehicleIdentity(const uint8_t (&datagram)[kAnnouncementBufferSize], int size,
                                const std::function<void(const std::string&)>& printLine,
                                const sockets::Flavor& flavor = sockets::FlasherFlavor());

// One value formatted through a 200-character buffer (snprintf, cut at 199).
template <typename T>
std::string format(const char* fmt, T value) {
    char text[200];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, sizeof text, fmt, value);
#pragma GCC diagnostic pop
    return text;
}
extern template std::string format<uint16_t>(const char*, uint16_t);
extern template std::string format<uint32_t>(const char*, uint32_t);

// Logs the text of a routing activation response code through the flavour's sinks (0x10 and
// 0x11 at debug level 2, all else as an error).
void LogRoutingActivationResponseCode(uint8_t code, const sockets::Flavor& flavor = sockets::FlasherFlavor());
// Text of a diagnostic message acknowledgement code (returned, not logged).
std::string DiagnosticAckCodeText(uint8_t code);
// true when the first min(echoLength, requestLength) bytes agree (an empty comparison agrees).
bool AckEchoMatches(size_t echoLength, const uint8_t* echo, size_t requestLength, const uint8_t* request);

}  // namespace doip
