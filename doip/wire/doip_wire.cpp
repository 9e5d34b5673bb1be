/*
 * Builds and parses DoIP messages, whose multi-byte fields are all big-endian. PutU16 and PutU32
 * lay out every field. Each builder starts from the 8-byte header of CreateBaseDatagram or
 * AppendHeader and appends its payload fields in wire order. ParseHeader and IsHeaderValid serve
 * both the TCP reader and the UDP announcement parser. MessageReader::read keeps unread bytes
 * between calls in buffer_, between the indices begin_ and end_, and once a message has begun it
 * reads that message to its end within one deadline. The remaining functions turn routing and
 * acknowledgement codes into log lines or text.
 */
#include "doip/wire/doip_wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "sockets/tcp_socket.h"

namespace data2hex {
// Sixteen uppercase hex digits plus the terminating zero, so a value from 0 to 15 indexes its
// digit.
const char ByteToHex[17] = "0123456789ABCDEF";
}

namespace doip {

// Explicit instantiations that match the extern template declarations in the header, so the code
// of these two versions is emitted in this file only.
template std::string format<uint16_t>(const char*, uint16_t);
template std::string format<uint32_t>(const char*, uint32_t);

const uint8_t kVehicleIdentificationRequestDatagram[8] = {0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// High byte first: 0x1234 appends 12 then 34.
void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Two 16-bit halves, high half first: 0x00000007 appends 00 00 00 07.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    PutU16(out, static_cast<uint16_t>(value >> 16));
    PutU16(out, static_cast<uint16_t>(value));
}

// Reads exactly two bytes with no bounds check: 0x80 0x01 gives 0x8001.
uint16_t GetU16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

uint32_t GetU32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(GetU16(bytes)) << 16) | GetU16(bytes + 2);
}

// The caller must supply at least 8 readable bytes; nothing is validated here.
Header ParseHeader(const uint8_t* bytes) {
    Header header;
    header.version = bytes[0];
    header.inverseVersion = bytes[1];
    header.payloadType = GetU16(bytes + 2);
    header.payloadLength = GetU32(bytes + 4);
    return header;
}

// Version 0x02 needs 0xFD in the second byte; any version passes as long as its complement
// follows.
bool IsHeaderValid(const Header& header) { return static_cast<uint8_t>(header.version ^ 0xFF) == header.inverseVersion; }

namespace {

// Writes only the header; the declared length is the caller's promise about the bytes it appends
// next.
void AppendHeader(std::vector<uint8_t>& out, uint16_t payloadType, int payloadLength, uint8_t version) {
    out.push_back(version);
    out.push_back(static_cast<uint8_t>(version ^ 0xFF));
    PutU16(out, payloadType);
    PutU32(out, static_cast<uint32_t>(payloadLength));
}

}  // namespace

std::vector<uint8_t> CreateBaseDatagram(uint16_t payloadType, int payloadLength, uint8_t version) {
    std::vector<uint8_t> out;
    // The max with 0 keeps a negative length from turning into a huge size_t reservation.
    out.reserve(kHeaderSize + static_cast<size_t>(std::max(payloadLength, 0)));
    AppendHeader(out, payloadType, payloadLength, version);
    return out;
}

std::vector<uint8_t> BuildMessage(uint16_t payloadType, const std::vector<uint8_t>& payload, uint8_t version) {
    std::vector<uint8_t> out = CreateBaseDatagram(payloadType, static_cast<int>(payload.size()), version);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> BuildRoutingActivationRequest(uint16_t sourceAddress, uint8_t version) {
    // 7 = source address (2) + activation type (1) + reserved (4), so the datagram is 15 bytes.
    std::vector<uint8_t> out = CreateBaseDatagram(kRoutingActivationRequest, 7, version);
    PutU16(out, sourceAddress);
    out.push_back(0x00);      // activation type: default
    PutU32(out, 0x00000000);  // reserved by ISO 13400
    return out;
}

std::vector<uint8_t> BuildAliveCheckResponse(uint16_t sourceAddress, uint8_t version) {
    // The payload is only the 2-byte source address, so the datagram is 10 bytes.
    std::vector<uint8_t> out = CreateBaseDatagram(kAliveCheckResponse, 2, version);
    PutU16(out, sourceAddress);
    return out;
}

void AppendDiagnosticMessage(std::vector<uint8_t>& out, uint16_t sourceAddress, uint16_t targetAddress,
                             const uint8_t* data, size_t length, uint8_t version) {
    // The length counts the two 2-byte addresses before the data: 5 data bytes declare 9. It
    // appends without clearing, so the caller empties a reused buffer first.
    AppendHeader(out, kDiagnosticMessage, static_cast<int>(length + 4), version);
    PutU16(out, sourceAddress);
    PutU16(out, targetAddress);
    // The guard skips the insert when length is 0, so data is never used as a range in that case.
    if (length != 0) out.insert(out.end(), data, data + length);
}

std::vector<uint8_t> BuildDiagnosticMessage(uint16_t sourceAddress, uint16_t targetAddress, const uint8_t* data,
                                            size_t length, uint8_t version) {
    std::vector<uint8_t> out;
    // Reserves exactly header + addresses + data, so the appends below do not reallocate.
    out.reserve(kHeaderSize + 4 + length);
    AppendDiagnosticMessage(out, sourceAddress, targetAddress, data, length, version);
    return out;
}

std::vector<uint8_t> BuildRoutingActivationResponse(uint16_t testerAddress, uint16_t entityAddress, uint8_t code,
                                                    uint8_t version) {
    // A 9-byte payload: tester address, entity address, code, then four zero bytes.
    std::vector<uint8_t> payload;
    PutU16(payload, testerAddress);
    PutU16(payload, entityAddress);
    payload.push_back(code);
    PutU32(payload, 0);
    return BuildMessage(kRoutingActivationResponse, payload, version);
}

// The payload is empty, so the request is just the 8-byte header with length 0.
std::vector<uint8_t> BuildAliveCheckRequest(uint8_t version) { return CreateBaseDatagram(kAliveCheckRequest, 0, version); }

std::vector<uint8_t> BuildDiagnosticAck(bool positive, uint16_t sourceAddress, uint16_t targetAddress, uint8_t code,
                                        const std::vector<uint8_t>& echo, uint8_t version) {
    // The payload is 5 bytes plus the echo: a 3-byte echo gives 8.
    std::vector<uint8_t> payload;
    PutU16(payload, sourceAddress);
    PutU16(payload, targetAddress);
    payload.push_back(code);
    payload.insert(payload.end(), echo.begin(), echo.end());
    return BuildMessage(positive ? kDiagnosticMessagePositiveAck : kDiagnosticMessageNegativeAck, payload, version);
}

std::vector<uint8_t> BuildVehicleAnnouncement(const uint8_t (&vin)[17], uint16_t logicalAddress,
                                              const uint8_t (&eid)[6], const uint8_t (&gid)[6], uint8_t furtherAction,
                                              uint8_t syncStatus, uint8_t version) {
    // The layout is VIN at 0, address at 17, EID at 19, GID at 25, then the two status bytes: 33
    // bytes, the same offsets ProcessVehicleIdentity reads.
    std::vector<uint8_t> payload(vin, vin + 17);
    PutU16(payload, logicalAddress);
    payload.insert(payload.end(), eid, eid + 6);
    payload.insert(payload.end(), gid, gid + 6);
    payload.push_back(furtherAction);
    payload.push_back(syncStatus);
    return BuildMessage(kVehicleAnnouncement, payload, version);
}

// The buffer always holds at least a full header, even with readAhead 0. Its size is the capacity,
// and readAhead_ only records whether more than one message may be buffered.
MessageReader::MessageReader(size_t readAhead)
    : buffer_(std::max(readAhead, static_cast<size_t>(kHeaderSize))), readAhead_(readAhead > 0) {}

DoipMessage MessageReader::read(TCPSocket& socket, int timeoutMs, int messageLimitMs, bool wrapFailures,
                                const sockets::Flavor& flavor) {
    using Clock = std::chrono::steady_clock;
    // An empty buffer is rewound so the whole capacity is free again.
    if (begin_ == end_) clear();
    // Room for the next receive: everything free with read-ahead, else only the header's rest.
    auto room = [&] {
        // Compacts the buffer when the end is reached, or, without read-ahead, whenever data is
        // not at the start. A receive of kHeaderSize - buffered() then always fits: with 3 bytes
        // held, room is 5.
        if (end_ == buffer_.size() || (!readAhead_ && begin_ > 0)) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        return static_cast<int>(readAhead_ ? buffer_.size() - end_ : kHeaderSize - buffered());
    };
    // Only this first receive waits up to timeoutMs, and only when nothing is buffered. A timeout
    // here leaves begin_ == end_, so no stream bytes are lost.
    if (begin_ == end_) end_ += static_cast<size_t>(socket.receive(buffer_.data() + end_, room(), timeoutMs));
    // The message has begun: from here on only a real timeout or end of stream ends it.
    const int limit = messageLimitMs >= 0 ? messageLimitMs
                    : timeoutMs <= 0 ? kMessageLimitMs
                                     : std::min(kMessageLimitMs, timeoutMs);
    // With messageLimitMs = -1, a timeoutMs of 500 gives a limit of 500, 0 or less gives 2000, and
    // 5000 is capped to 2000.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    // Each receive gets only the time left until the one deadline, so many short receives cannot
    // stretch the message beyond the limit.
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) throw TcpTimeout(limit);
        return static_cast<int>(ms);
    };
    try {
        // With read-ahead, one receive may bring more than the header; the surplus stays buffered.
        while (buffered() < static_cast<size_t>(kHeaderSize))
            end_ += static_cast<size_t>(socket.receive(buffer_.data() + end_, room(), left()));
    } catch (const TcpTimeout& error) {
        // The partial header is dropped, so the next call starts on an empty buffer.
        clear();
        sockets::LogDebug(flavor, 2, "TCP: %s", error.what());
        // Something came, so this is no silence: the connection is broken.
        if (!wrapFailures) throw TcpConnectionBroken();
        throw std::runtime_error("DoipChannel: header is incomplete");
    } catch (...) {
        // Failures other than a timeout also empty the buffer before passing through unchanged.
        clear();
        throw;
    }
    const Header header = ParseHeader(buffer_.data() + begin_);
    // The raw bytes are copied before validation, so lastHeader() shows even a header that is then
    // rejected.
    std::memcpy(lastHeader_, buffer_.data() + begin_, kHeaderSize);
    begin_ += kHeaderSize;
    if (!IsHeaderValid(header)) {
        clear();
        throw std::runtime_error("DoipChannel: not valid header");
    }
    // Checked before the resize below, so a bogus length cannot trigger a huge allocation.
    if (header.payloadLength > kMaxPayloadLength) {
        clear();
        throw std::runtime_error("DoipChannel: Message payload too large");
    }
    DoipMessage message;
    message.payloadType = header.payloadType;
    message.payload.resize(header.payloadLength);
    // Bytes already read ahead belong to this payload first. With 30 buffered and a length of 10,
    // 10 are copied and 20 stay for the next call.
    const size_t fromBuffer = std::min(buffered(), static_cast<size_t>(header.payloadLength));
    if (fromBuffer > 0) std::memcpy(message.payload.data(), buffer_.data() + begin_, fromBuffer);
    begin_ += fromBuffer;
    try {
        // The rest of the payload goes straight into the message.
        for (size_t done = fromBuffer; done < header.payloadLength;)
            done += static_cast<size_t>(socket.receive(message.payload.data() + done,
                                                       static_cast<int>(header.payloadLength - done), left()));
    } catch (const std::runtime_error& error) {
        // The stream position inside the payload is unknown after a failure, so the buffered bytes
        // are discarded.
        clear();
        // Without wrapFailures, non-timeout errors pass through as they are and timeouts become
        // TcpConnectionBroken; with it, every failure becomes the payload error.
        if (!wrapFailures && dynamic_cast<const TcpTimeout*>(&error) == nullptr) throw;
        sockets::LogDebug(flavor, 2, "TCP: %s", error.what());
        if (!wrapFailures) throw TcpConnectionBroken();
        throw std::runtime_error("DoipChannel: header is ok, Can't get payload");
    }
    return message;
}

// A fresh reader without read-ahead each call, so no bytes of a following message are taken or
// kept.
DoipMessage ReadMessage(TCPSocket& socket, int timeoutMs, bool wrapPayloadFailure, const sockets::Flavor& flavor) {
    MessageReader reader;
    return reader.read(socket, timeoutMs, -1, wrapPayloadFailure, flavor);
}

uint16_t ProcessVehicleIdentity(const uint8_t (&datagram)[kAnnouncementBufferSize], int size,
                                const std::function<void(const std::string&)>& printLine,
                                const sockets::Flavor& flavor) {
    // The whole 41-byte buffer is dumped whatever `size` is.
    const std::string all = data2hex::ArrayToHexString<data2hex::CharacterSeparator<' '>>(datagram, kAnnouncementBufferSize);
    sockets::LogDebug(flavor, 3,
                      flavor.tool ? "DoipChannel: Received %d bytes: \"%s\"" : "DoipChannel: VehicleIdentity Received %d bytes: \"%s\"",
                      size, all.c_str());
    // Fewer than 9 bytes is refused before any field is read.
    if (size < 9) {
        sockets::LogError(flavor, "DoipChannel: amount of bytes less than size of header");
        return 0;
    }
    const Header header = ParseHeader(datagram);
    if (!IsHeaderValid(header)) {
        sockets::LogError(flavor, "DoipChannel: not valid header");
        return 0;
    }
    if (header.payloadType != kVehicleAnnouncement) {
        sockets::LogError(flavor, "DoipChannel: Payload type is not Vehicle Announcement");
        return 0;
    }
    if (header.payloadLength < static_cast<uint32_t>(kAnnouncementMinPayload)) {
        sockets::LogError(flavor, "DoipChannel: Message payload too small");
        return 0;
    }
    // The fields are read only where the datagram really carries them. `size` is the length
    // of the whole datagram: a longer (newer) announcement is evaluated on its first bytes, a
    // datagram shorter than its header claims is refused.
    if (header.payloadLength > static_cast<uint32_t>(size - kHeaderSize)) {
        sockets::LogError(flavor, "DoipChannel: Message payload exceeds the datagram");
        return 0;
    }
    // The offsets 17 (address), 19 (EID) and 25 (GID) lie inside the 33 payload bytes checked
    // above, so all reads stay within the 41-byte buffer.
    const uint8_t* payload = datagram + kHeaderSize;
    const uint16_t address = GetU16(payload + 17);
    sockets::LogDebug(flavor, 3, "DoipChannel: Valid Vehicle Identity from 0x%x", address);
    if (printLine) {
        // A 17-byte VIN in spaced hex needs about 51 characters; snprintf cuts anything longer
        // than 199.
        char line[200];
        snprintf(line, sizeof line, "Logical Address: 0x%x", address);
        printLine(line);
        using Hex = data2hex::CharacterSeparator<' '>;
        snprintf(line, sizeof line, "VIN:%s", data2hex::ArrayToHexString<Hex>(payload, 17).c_str());
        printLine(line);
        snprintf(line, sizeof line, "EID:%s", data2hex::ArrayToHexString<Hex>(payload + 19, 6).c_str());
        printLine(line);
        snprintf(line, sizeof line, "GID:%s", data2hex::ArrayToHexString<Hex>(payload + 25, 6).c_str());
        printLine(line);
    }
    return address;
}

void LogRoutingActivationResponseCode(uint8_t code, const sockets::Flavor& flavor) {
    // Texts of the refusal codes 0x00 to 0x06.
    static const char* const kRefusals[] = {
        "DOIP: Routing activation failed: unknown source address",
        "DOIP: Routing activation failed: maximum number of allowed simultaneous connections exceeded",
        "DOIP: Routing activation failed: activation for different source address has been already requested",
        "DOIP: Routing activation failed: activation for the same source address has been already requested",
        "DOIP: Routing activation failed: authentication required",
        "DOIP: Routing activation failed: confirmation rejected",
        "DOIP: Routing activation failed: unsupported activation type",
    };
    // Codes 0x10 and 0x11 count as success. 0x00 to 0x06 index the table, and every other code,
    // 0x07 included, gets the generic text with its value.
    if (code == 0x10)
        sockets::LogDebug(flavor, 2, "DOIP: Routing has been activated successfully");
    else if (code == 0x11)
        sockets::LogDebug(flavor, 2, "DOIP: Routing will be activated after a confirmation");
    else if (code < sizeof kRefusals / sizeof kRefusals[0])
        sockets::LogError(flavor, "%s", kRefusals[code]);
    else
        sockets::LogError(flavor, "DOIP: Routing activation failed: unknown response code 0x%02X", code);
}

// Code 0x01 and any unlisted code fall to the default, which prints the value in hex.
std::string DiagnosticAckCodeText(uint8_t code) {
    switch (code) {
        case 0x00: return "positive ACK";
        case 0x02: return "invalid source address";
        case 0x03: return "unknown target address";
        case 0x04: return "maximum message length exceeded";
        case 0x05: return "out of memory";
        case 0x06: return "target unreachable";
        case 0x07: return "unknown network";
        case 0x08: return "transport protocol error";
        default: {
            char text[200];
            snprintf(text, sizeof text, "unknown ACK code 0x%02X", code);
            return text;
        }
    }
}

// Only the common prefix is compared: with a 3-byte echo and a 10-byte request, 3 bytes. When n is
// 0, memcmp is never called.
bool AckEchoMatches(size_t echoLength, const uint8_t* echo, size_t requestLength, const uint8_t* request) {
    const size_t n = std::min(echoLength, requestLength);
    return n == 0 || std::memcmp(echo, request, n) == 0;
}

}  // namespace doip
