// DoIP wire format: header building, vehicle identity parsing, reception limits, code texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "doip/wire/doip_wire.h"
#include "sockets/tcp_socket.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each builder takes the protocol version as its last argument and writes it followed by its
// bitwise inverse (3 gives 0x03, 0xFC; 2 gives 0x02, 0xFD), then the two-byte payload type and the
// four-byte big-endian payload length. The vehicle identification request is a fixed eight-byte
// array, so it keeps its own version whatever the configuration.
TEST(DoipWire, HeadersCarryTheConfiguredVersionExceptIdentificationRequests) {
    EXPECT_EQ(doip::CreateBaseDatagram(0x0005, 7, 3), (Bytes{0x03, 0xFC, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07}));
    // With version 3 the request claims 7 payload bytes: the two-byte tester address followed by
    // five zero bytes.
    EXPECT_EQ(doip::BuildRoutingActivationRequest(0x0E80, 3),
              (Bytes{0x03, 0xFC, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(doip::kVehicleIdentificationRequestDatagram, doip::kVehicleIdentificationRequestDatagram + 8),
              (Bytes{0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    // The alive check response payload is only the tester address, so its header claims a length
    // of 2.
    EXPECT_EQ(doip::BuildAliveCheckResponse(0x0E80, 2), (Bytes{0x02, 0xFD, 0x00, 0x08, 0, 0, 0, 2, 0x0E, 0x80}));
    const uint8_t uds[] = {0x22, 0xF1, 0x87};
    EXPECT_EQ(doip::BuildDiagnosticMessage(0x0E80, 0x1014, uds, 3, 2),
              (Bytes{0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 7, 0x0E, 0x80, 0x10, 0x14, 0x22, 0xF1, 0x87}));
    // A payload length beyond 16 bits goes out big-endian in all four bytes.
    EXPECT_EQ(doip::CreateBaseDatagram(0x8001, 0x012345, 2), (Bytes{0x02, 0xFD, 0x80, 0x01, 0x00, 0x01, 0x23, 0x45}));
    // Parsing undoes CreateBaseDatagram: 100000 survives the four length bytes, and version 0xFF
    // with inverse 0x00 is a valid pair because each is the complement of the other.
    doip::Header h = doip::ParseHeader(doip::CreateBaseDatagram(0x8002, 100000, 0xFF).data());
    EXPECT_EQ(h.version, 0xFF);
    EXPECT_EQ(h.inverseVersion, 0x00);
    EXPECT_EQ(h.payloadType, 0x8002);
    EXPECT_EQ(h.payloadLength, 100000u);
    EXPECT_TRUE(doip::IsHeaderValid(h));
    // Changing a single bit of the inverse breaks the pairing, which is all IsHeaderValid needs to
    // refuse the header.
    h.inverseVersion = 0x01;
    EXPECT_FALSE(doip::IsHeaderValid(h));
}

// A 41-byte announcement from `address`, with a VIN of 'A'..'Q', EID 1..6 and GID 0x11..0x16.
Bytes Announcement(uint16_t address) {
    uint8_t vin[17], eid[6], gid[6];
    for (int i = 0; i < 17; ++i) vin[i] = static_cast<uint8_t>('A' + i);
    for (int i = 0; i < 6; ++i) eid[i] = static_cast<uint8_t>(1 + i), gid[i] = static_cast<uint8_t>(0x11 + i);
    return doip::BuildVehicleAnnouncement(vin, address, eid, gid);
}

// At most 41 bytes reach the zeroed buffer even when `size` claims 1000, while `size` itself goes
// to the parser unchanged, so its length checks see the claimed datagram length and not the copied
// bytes. Without `lines`, `print` stays empty and nothing is collected.
uint16_t Process(const Bytes& datagram, int size, std::vector<std::string>* lines = nullptr) {
    uint8_t buffer[41] = {};
    std::memcpy(buffer, datagram.data(), std::min<size_t>(datagram.size(), 41));
    std::function<void(const std::string&)> print;
    if (lines) print = [lines](const std::string& l) { lines->push_back(l); };
    return doip::ProcessVehicleIdentity(buffer, size, print);
}

TEST(DoipWire, VehicleIdentityIsValidatedInOrder) {
    const Bytes good = Announcement(0x1014);
    ASSERT_EQ(good.size(), 41u);
    struct Case {
        const char* name;
        Bytes datagram;
        int size;
        const char* error;  // null: accepted
    };
    // Each variant changes header bytes of the good datagram: byte 0 is the version, byte 1 its
    // inverse, bytes 2..3 the payload type and bytes 4..7 the big-endian payload length.
    Bytes badInverse = good;
    badInverse[1] = 0x00;
    Bytes ffVersion = good;
    ffVersion[0] = 0xFF;
    ffVersion[1] = 0x00;
    Bytes wrongType = good;
    wrongType[3] = 0x05;
    // The claimed 32 plus the 8 header bytes is exactly the 40 passed as size, so the length check
    // passes and only the minimum payload check can refuse it.
    Bytes short32 = good;  // 40 bytes: no synchronisation status
    short32[7] = 32;
    short32.pop_back();
    // A claim of 34 plus 8 header bytes gives 42, which matches the one extra byte appended.
    Bytes longer = good;
    longer.push_back(0xEE);
    longer[7] = 34;
    // Bytes 6 and 7 become 0x03, 0xE0, a claim of 992; with the header that is the 1000 passed as
    // size.
    Bytes muchLonger = good;  // a datagram of 1000 bytes, evaluated on its first 41
    muchLonger[6] = 0x03;
    muchLonger[7] = 0xE0;
    // All four length bytes are set, so the claim is 0xFFFFFFF0; adding the header to it must not
    // wrap into an accepted length.
    Bytes huge = good;
    huge[4] = 0xFF;
    huge[5] = 0xFF;
    huge[6] = 0xFF;
    huge[7] = 0xF0;
    // The 41-byte good datagram claims 33 payload bytes, so sizes 9 and 40 both fall short of 8 +
    // 33 and are refused on length, while size 8 fails earlier because not even a full header is
    // present.
    const Case cases[] = {
        {"eight bytes only", good, 8, "DoipChannel: amount of bytes less than size of header"},
        {"inverse 00 behind 02", badInverse, 41, "DoipChannel: not valid header"},
        {"version FF inverse 00", ffVersion, 41, nullptr},
        {"routing response type", wrongType, 41, "DoipChannel: Payload type is not Vehicle Announcement"},
        {"payload of 32", short32, 40, "DoipChannel: Message payload too small"},
        // A longer (newer) announcement is evaluated on its first 41 bytes; only the length
        // field's claim is checked, against the datagram's real length.
        {"42 bytes, claims 34", longer, 42, nullptr},
        {"1000 bytes, claims 992", muchLonger, 1000, nullptr},
        // The header's length is checked against the datagram before any field is read: a
        // datagram shorter than its claim, a cut one, and one that claims 4 GiB are refused.
        {"41 bytes, claims 34", longer, 41, "DoipChannel: Message payload exceeds the datagram"},
        {"999 bytes, claims 992", muchLonger, 999, "DoipChannel: Message payload exceeds the datagram"},
        {"nine bytes of a full header", good, 9, "DoipChannel: Message payload exceeds the datagram"},
        {"forty bytes of a full header", good, 40, "DoipChannel: Message payload exceeds the datagram"},
        {"header claims 0xFFFFFFF0 bytes", huge, 41, "DoipChannel: Message payload exceeds the datagram"},
    };
    // Each case gets a fresh LogCapture, so an error line from one case cannot satisfy the next.
    // An address of 0 marks refusal, and the received-bytes line is expected for accepted and
    // refused datagrams alike.
    for (const auto& c : cases) {
        LogCapture log;
        const uint16_t address = Process(c.datagram, c.size);
        EXPECT_EQ(address, c.error ? 0 : 0x1014) << c.name;
        if (c.error) EXPECT_TRUE(log.contains(std::string(": [ERR    ] [KSTRMF] ") + c.error)) << c.name;
        else EXPECT_TRUE(log.contains("DoipChannel: Valid Vehicle Identity from 0x1014")) << c.name;
        EXPECT_TRUE(log.contains("DoipChannel: VehicleIdentity Received " + std::to_string(c.size) + " bytes: \""))
            << c.name;
    }
}

TEST(DoipWire, VehicleIdentityDisplayLines) {
    std::vector<std::string> lines;
    // The address is printed as lowercase hex without padding, while VIN, EID and GID are
    // uppercase bytes separated by spaces ('A'..'Q' are 0x41..0x51).
    EXPECT_EQ(Process(Announcement(0x00AB), 41, &lines), 0x00AB);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Logical Address: 0xab");
    EXPECT_EQ(lines[1], "VIN:41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51");
    EXPECT_EQ(lines[2], "EID:01 02 03 04 05 06");
    EXPECT_EQ(lines[3], "GID:11 12 13 14 15 16");
    lines.clear();
    // Address 0 comes back as 0, the same value that marks a refused datagram, so a caller cannot
    // tell the two apart.
    EXPECT_EQ(Process(Announcement(0x0000), 41, &lines), 0);  // address 0 reads as "not valid"
}

// The separator goes only between bytes, so one byte has none; a count of 0 or a null pointer
// gives an empty string.
TEST(DoipWire, HexTextWithAndWithoutSeparator) {
    const uint8_t bytes[] = {0x0A, 0x1B, 0xFF};
    EXPECT_EQ(data2hex::ArrayToHexString<data2hex::CharacterSeparator<' '>>(bytes, 3), "0A 1B FF");
    EXPECT_EQ(data2hex::ArrayToHexString<data2hex::NoSeparator>(bytes, 3), "0A1BFF");
    EXPECT_EQ(data2hex::ArrayToHexString<data2hex::CharacterSeparator<' '>>(bytes, 1), "0A");
    EXPECT_EQ(data2hex::ArrayToHexString<data2hex::CharacterSeparator<' '>>(bytes, 0), "");
    EXPECT_EQ(data2hex::ArrayToHexString<data2hex::NoSeparator>(nullptr, 5), "");
    EXPECT_STREQ(data2hex::ByteToHex, "0123456789ABCDEF");
}

// The result is cut at 199 characters: a 250-character literal prefix fills it before the %u
// conversion is reached, so the 7 never appears.
TEST(DoipWire, FormatCutsAt199Characters) {
    EXPECT_EQ(doip::format("DOIP: Unexpected payload type: %x", static_cast<uint16_t>(0x8003)),
              "DOIP: Unexpected payload type: 8003");
    const std::string longFormat = std::string(250, 'x') + "%u";
    EXPECT_EQ(doip::format(longFormat.c_str(), static_cast<uint32_t>(7)), std::string(199, 'x'));
}

// Codes 0x02 to 0x08 have fixed texts, 0x00 reads as a positive ACK, and the listed others (0x01,
// 0x99) fall back to "unknown ACK code" with two hex digits.
TEST(DoipWire, AcknowledgementTextsAndEchoComparison) {
    const std::pair<uint8_t, const char*> texts[] = {
        {0x00, "positive ACK"},       {0x01, "unknown ACK code 0x01"},  {0x02, "invalid source address"},
        {0x03, "unknown target address"}, {0x04, "maximum message length exceeded"}, {0x05, "out of memory"},
        {0x06, "target unreachable"}, {0x07, "unknown network"},        {0x08, "transport protocol error"},
        {0x99, "unknown ACK code 0x99"},
    };
    for (const auto& t : texts) EXPECT_EQ(doip::DiagnosticAckCodeText(t.first), t.second);

    // AckEchoMatches takes the echo length and bytes, then the request length and bytes, and
    // compares only the shorter of the two. A two-byte prefix matches, a longer echo that begins
    // with the whole request matches, an empty echo matches, and one differing byte fails.
    const uint8_t request[] = {0x36, 0x01, 0xAA, 0xBB};
    const uint8_t shortEcho[] = {0x36, 0x01};
    const uint8_t otherEcho[] = {0x36, 0x02};
    const uint8_t longEcho[] = {0x36, 0x01, 0xAA, 0xBB, 0xCC};
    EXPECT_TRUE(doip::AckEchoMatches(2, shortEcho, 4, request));
    EXPECT_FALSE(doip::AckEchoMatches(2, otherEcho, 4, request));
    EXPECT_TRUE(doip::AckEchoMatches(5, longEcho, 4, request));
    EXPECT_TRUE(doip::AckEchoMatches(0, nullptr, 4, request));
}

// Only 0x10 and 0x11 are logged at debug level as success; every other code, named or unknown, is
// logged as an error with its text or its hex value.
TEST(DoipWire, RoutingActivationCodeTexts) {
    const struct {
        uint8_t code;
        const char* line;
    } cases[] = {
        {0x00, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: unknown source address"},
        {0x01, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: maximum number of allowed simultaneous connections exceeded"},
        {0x02, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: activation for different source address has been already requested"},
        {0x03, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: activation for the same source address has been already requested"},
        {0x04, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: authentication required"},
        {0x05, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: confirmation rejected"},
        {0x06, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: unsupported activation type"},
        {0x10, ": [DBG2   ] [KSTRMF] DOIP: Routing has been activated successfully"},
        {0x11, ": [DBG2   ] [KSTRMF] DOIP: Routing will be activated after a confirmation"},
        {0x07, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: unknown response code 0x07"},
        {0xAB, ": [ERR    ] [KSTRMF] DOIP: Routing activation failed: unknown response code 0xAB"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        doip::LogRoutingActivationResponseCode(c.code);
        EXPECT_TRUE(log.contains(c.line)) << static_cast<int>(c.code) << "\n" << log.text();
    }
}

// A connected loopback pair: the test writes raw bytes on `peer`, the code reads on `socket`.
struct WirePair {
    // Port 0 lets the listener take a free loopback port. The accepted descriptor is kept as a raw
    // fd so the test can write arbitrary, even malformed, bytes to the socket under test.
    WirePair() {
        EXPECT_TRUE(listener.open("127.0.0.1", 0));
        sockets::SocketOptions o;
        o.targetIp = "127.0.0.1";
        o.targetPort = listener.port();
        EXPECT_TRUE(socket.open(o));
        peer = listener.accept(5000);
    }
    // `peer` stays -1 when nothing was accepted, so only a real descriptor is closed.
    ~WirePair() {
        if (peer >= 0) ::close(peer);
    }
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising SIGPIPE
    // in the test process.
    void send(const Bytes& b) const { ::send(peer, b.data(), b.size(), MSG_NOSIGNAL); }
    sockets::TcpListener listener;
    TCPSocket socket;
    int peer = -1;
};

// A payload of 100000 bytes is accepted whole, while a header claiming 100001 is refused from the
// header alone, with no payload sent.
TEST(DoipWire, ReadMessageAppliesTheReceptionLimits) {
    {
        WirePair pair;
        Bytes payload(100000, 0x5A);
        // The large datagram is written from another thread because a blocking send of 100000
        // bytes can fill the socket buffers before ReadMessage starts draining them.
        std::thread writer([&] { pair.send(doip::BuildMessage(0x8001, payload, 0x02)); });
        DoipMessage m = doip::ReadMessage(pair.socket, 2000);
        writer.join();
        EXPECT_EQ(m.payloadType, 0x8001);
        EXPECT_EQ(m.payload.size(), 100000u);
        // An empty payload and a version other than the configured one are fine.
        pair.send(doip::BuildAliveCheckRequest(0x07));
        m = doip::ReadMessage(pair.socket, 2000);
        EXPECT_EQ(m.payloadType, 0x0007);
        EXPECT_TRUE(m.payload.empty());
    }
    const struct {
        Bytes header;
        const char* error;
    } refused[] = {
        {doip::CreateBaseDatagram(0x8001, 100001, 0x02), "DoipChannel: Message payload too large"},
        {Bytes{0x02, 0x00, 0x80, 0x01, 0, 0, 0, 4}, "DoipChannel: not valid header"},
    };
    // Each refused header gets a fresh pair, because a refused read leaves the stream in the
    // middle of a datagram.
    for (const auto& r : refused) {
        WirePair pair;
        pair.send(r.header);
        try {
            doip::ReadMessage(pair.socket, 2000);
            ADD_FAILURE() << r.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}

// With the default third argument, a message that began and then stalled is rethrown as a
// runtime_error with a DoipChannel text. With false it becomes TcpConnectionBroken. Only a stream
// with no bytes at all stays a TcpTimeout.
TEST(DoipWire, PayloadFailuresAreRewrappedOnlyForTheFlasher) {
    {
        WirePair pair;
        LogCapture log;
        // The header claims 10 payload bytes but only 3 follow, so the payload read runs out after
        // the 50 ms wait.
        pair.send(doip::CreateBaseDatagram(0x8001, 10, 0x02));
        pair.send({1, 2, 3});
        try {
            doip::ReadMessage(pair.socket, 50);
            ADD_FAILURE();
        } catch (const TcpTimeout&) {
            ADD_FAILURE() << "not rewrapped";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DoipChannel: header is ok, Can't get payload");
        }
        // The underlying poll timeout is still logged before being rewrapped.
        EXPECT_TRUE(log.contains(": [DBG2   ] [KSTRMF] TCP: TCP: socket poll() timed out"));
    }
    {
        WirePair pair;
        // The tool and the simulator: a message that began and then stalled is a broken
        // connection, never the silence a TcpTimeout stands for.
        pair.send(doip::CreateBaseDatagram(0x8001, 10, 0x02));
        EXPECT_THROW(doip::ReadMessage(pair.socket, 50, false), TcpConnectionBroken);
    }
    {
        WirePair pair;
        // Three bytes of an eight-byte header: the header read itself stalls partway.
        pair.send({0x02, 0xFD, 0x80});
        EXPECT_THROW(doip::ReadMessage(pair.socket, 50, false), TcpConnectionBroken);
    }
    {
        WirePair pair;  // the flasher: a header that stays incomplete
        LogCapture log;
        pair.send({0x02, 0xFD, 0x80});
        try {
            doip::ReadMessage(pair.socket, 50);
            ADD_FAILURE();
        } catch (const TcpTimeout&) {
            ADD_FAILURE() << "read as silence";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DoipChannel: header is incomplete");
        }
    }
    {
        WirePair pair;  // nothing at all: the header read's own exception passes through
        EXPECT_THROW(doip::ReadMessage(pair.socket, 20), TcpTimeout);
    }
}

}  // namespace

namespace {

// Both messages are addressed from 0x1014 to 0x0E80. The acknowledgement echoes {0x36, 0x01}, and
// the answer carries 2 UDS bytes, so it is 8 + 4 + 2 = 14 bytes long.
TEST(DoipWire, ReaderKeepsItsPlaceInTheStream) {
    const Bytes ack = doip::BuildDiagnosticAck(true, 0x1014, 0x0E80, 0, {0x36, 0x01});
    const Bytes answer = doip::BuildDiagnosticMessage(0x1014, 0x0E80, Bytes{0x76, 0x01}.data(), 2, 0x02);
    {
        // Acknowledgement and answer in one segment: both come out, the second from the
        // read-ahead without waiting.
        WirePair pair;
        Bytes both = ack;
        both.insert(both.end(), answer.begin(), answer.end());
        pair.send(both);
        // The constructor argument is the size of the read-ahead buffer; here it is large enough
        // to take both messages from one segment.
        doip::MessageReader reader(4096);
        EXPECT_EQ(reader.read(pair.socket, 1000, -1, true).payloadType, 0x8002);
        // After the first read, exactly the answer's 14 bytes remain buffered, so the next read
        // with a wait of 0 succeeds without the socket.
        EXPECT_EQ(reader.buffered(), answer.size());
        const DoipMessage m = reader.read(pair.socket, 0, -1, true);
        EXPECT_EQ(m.payloadType, 0x8001);
        EXPECT_EQ(m.payload, Bytes(answer.begin() + 8, answer.end()));
        EXPECT_THROW(reader.read(pair.socket, 20, -1, true), TcpTimeout);  // nothing more: silence
    }
    // A pause at byte 3 falls inside the eight-byte header, and a pause at byte 10 falls inside
    // the 14-byte answer's payload.
    for (const size_t pauseAt : {size_t{3}, size_t{10}}) {
        // A pause of 250 ms inside the header or the payload, longer than the 10 ms wait for a
        // message to begin: the message is read whole, and the next one after it.
        for (const size_t readAhead : {size_t{0}, size_t{4096}}) {
            WirePair pair;
            std::thread writer([&] {
                pair.send(Bytes(answer.begin(), answer.begin() + static_cast<long>(pauseAt)));
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                pair.send(Bytes(answer.begin() + static_cast<long>(pauseAt), answer.end()));
                pair.send(ack);
            });
            doip::MessageReader reader(readAhead);
            DoipMessage m;
            // The 10 ms wait for a message to begin may expire before the writer's first bytes
            // arrive, so the read is retried. Once a message has begun, kMessageLimitMs bounds the
            // whole read, and the test needs it to outlast the 250 ms pause.
            ASSERT_TRUE(testsupport::waitUntil(
                [&] {
                    try {
                        m = reader.read(pair.socket, 10, doip::kMessageLimitMs, true);
                        return true;
                    } catch (const TcpTimeout&) {
                        return false;  // not begun yet
                    }
                },
                std::chrono::seconds(5)));
            EXPECT_EQ(m.payloadType, 0x8001) << pauseAt << " " << readAhead;
            // The acknowledgement written after the answer comes next, so no bytes were lost or
            // reordered across the pause.
            EXPECT_EQ(reader.read(pair.socket, 2000, -1, true).payloadType, 0x8002) << pauseAt << " " << readAhead;
            writer.join();
        }
    }
}

}  // namespace
