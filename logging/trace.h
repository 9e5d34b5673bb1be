// The run's own traffic recorded as a pcapng capture (--trace): each DoIP message whole, as
// an exported PDU for Wireshark's DoIP dissector with its real addresses, ports and transport
// (TCP or UDP), so that it decodes on any port without settings; CAN frames with the
// SocketCAN link type. Process-wide; nothing is recorded unless a trace is open.
//
// Recording never waits on the file: a record is copied into a memory queue under a short
// lock, and a writer thread turns the queue into whole pcapng blocks and writes them about
// every 20 ms. A process killed outright leaves a file readable up to its last whole block;
// Close() (also from a signal's shutdown) writes everything queued.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace trace {

// One end of an IP conversation. family 4 or 6 (0: not known); IPv4-mapped IPv6 addresses
// are taken as IPv4.
struct Endpoint {
    uint8_t family = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
};
Endpoint FromSocketAddress(const sockaddr* address);
// getsockname / getpeername of a descriptor; an empty endpoint when the call fails.
Endpoint LocalOf(int fd);
Endpoint PeerOf(int fd);
// The local end of a datagram from an unconnected socket to `remote`: where the socket is bound
// to no address (0.0.0.0 or ::), the address the kernel's route chooses towards `remote`, with
// the socket's own port.
Endpoint LocalTowards(int fd, const sockaddr* remote);

struct Settings {
    std::string path;
    uint64_t limitBytes = 512ull << 20;
    std::string application;  // program name and version, written into the file's header
    // A warning for the run's log (limit reached, write failure); called on the writer thread.
    std::function<void(const std::string&)> warn;
};

// Creates the file and starts the writer. false with the reason in *error (nothing recorded).
bool Open(const Settings& settings, std::string* error);

namespace detail {
extern std::atomic<bool> recording;
}
// true while records are taken (the file is open and its limit not reached).
inline bool Active() { return detail::recording.load(std::memory_order_relaxed); }

// One DoIP message on a TCP connection, `head` and `body` in order on the wire (either may
// be empty). `decryptedTls`: the connection is TLS and the message was taken in the clear
// (marked by a packet comment).
void Stream(const Endpoint& from, const Endpoint& to, const uint8_t* head, size_t headLength, const uint8_t* body,
            size_t bodyLength, bool decryptedTls = false);
// One UDP datagram.
void Datagram(const Endpoint& from, const Endpoint& to, const uint8_t* data, size_t length);
// One CAN frame as the kernel gives it: identifier with its EFF/RTR/ERR flags, data length,
// the FD flags byte, and whether it is an FD frame.
void CanFrame(uint32_t canId, uint8_t length, uint8_t flags, bool fd, const uint8_t* data);

struct Summary {
    std::string path;  // empty: no trace was opened
    uint64_t records = 0;  // DoIP messages and CAN frames in the file
    bool limitReached = false;
    bool failed = false;  // a write failed; the file holds what was written before
};
// Stops recording, writes everything queued and closes the file. Idempotent: later calls
// return the same summary.
Summary Close();
// Messages and frames written so far (also after Close).
uint64_t RecordsSoFar();
// The file of the trace opened last (also after Close); empty when none was opened.
std::string OpenedPath();

// For programs without a shutdown of their own: SIGTERM and SIGINT close the trace, then end
// the process by the same signal as before.
void CloseOnTerminationSignals();

}  // namespace trace
