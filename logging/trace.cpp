/*
 * Records the run's traffic into a pcapng file without making callers wait on the disk. Stream,
 * Datagram and CanFrame copy each record, with a Head in front, into the shared queue under
 * queueLock. WriterLoop swaps out the whole queue every 20 ms or when 256 KiB wait,
 * Writer::Process turns each record into a pcapng block, and Flush writes the blocks to fd. Open
 * writes the file header before starting the thread; Close stops producers, lets the writer drain
 * the queue and joins it.
 */
#include "logging/trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/output_path.h"
#include "logging/pcapng.h"

namespace trace {

namespace detail {
std::atomic<bool> recording{false};
}

namespace {

using detail::recording;

// Interfaces of the file, in the order of their description blocks.
constexpr uint32_t kIfDoip = 0;
constexpr uint32_t kIfCan = 1;

enum Kind : uint8_t { kTcp = 1, kUdp = 2, kCan = 3 };
constexpr uint8_t kFlagDecrypted = 1;

// A record in the queue: this head, then `size - sizeof(Head)` bytes.
struct Head {
    // Whole record size with the head included, so Process can step from one record to the next.
    uint32_t size;
    uint8_t kind;
    uint8_t flags;
    uint64_t timeNs;
    // from and to stay empty for CAN frames, which pass no endpoints.
    Endpoint from;
    Endpoint to;
};

// The queue may hold this much before records are dropped (only a stalled disk gets there);
// the writer is woken early once 256 KiB wait.
constexpr size_t kQueueCap = 8u << 20;
constexpr size_t kWakeAt = 256u << 10;
// Longest wait of the writer between batches when nothing wakes it.
constexpr auto kWriteInterval = std::chrono::milliseconds(20);
// Blocks built are written in pieces of about this size.
constexpr size_t kFlushAt = 1u << 20;
// Room kept below the limit for the closing note.
constexpr uint64_t kNoteReserve = 1024;

std::mutex queueLock;
std::condition_variable queueWake;
std::vector<uint8_t> queue;
// Records refused because the queue was full; WriterLoop reports them as a note in the file.
uint64_t droppedRecords = 0;  // under queueLock
bool stopWriter = false;      // under queueLock

std::mutex stateLock;  // Open/Close
std::thread writer;
// true until a successful Open and again after Close; guarded by stateLock.
bool closed = true;
int fd = -1;
Settings settings;
Summary summary;  // records, limitReached and failed are kept by the writer; read after join
// Copy of summary.records that other threads may read while the writer runs.
std::atomic<uint64_t> recordsSoFar{0};

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Enqueue(uint8_t kind, uint8_t flags, const Endpoint* from, const Endpoint* to, const uint8_t* a, size_t aLength,
             const uint8_t* b, size_t bLength) {
    Head head{};
    head.size = static_cast<uint32_t>(sizeof(Head) + aLength + bLength);
    head.kind = kind;
    head.flags = flags;
    if (from != nullptr) head.from = *from;
    if (to != nullptr) head.to = *to;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // Checked again under the lock: Close clears the flag under this same lock, so after that
        // no record can enter the queue and the writer's last batch holds everything.
        if (!recording.load(std::memory_order_relaxed)) return;
        head.timeNs = NowNs();  // under the lock: the queue's order is the order of time
        // The record is dropped whole rather than waited on; with the queue 100 bytes short of 8
        // MiB, a 200-byte record is counted and lost.
        if (queue.size() + head.size > kQueueCap) {
            ++droppedRecords;
            return;
        }
        const size_t at = queue.size();
        queue.resize(at + head.size);
        std::memcpy(queue.data() + at, &head, sizeof head);
        if (aLength > 0) std::memcpy(queue.data() + at + sizeof head, a, aLength);
        if (bLength > 0) std::memcpy(queue.data() + at + sizeof head + aLength, b, bLength);
        // Wakes the writer only when the queue crosses 256 KiB: a record taking it from 250 KiB to
        // 260 KiB wakes it, the next one does not.
        wake = queue.size() >= kWakeAt && queue.size() - head.size < kWakeAt;
    }
    if (wake) queueWake.notify_one();
}

void Put16(uint8_t* at, uint16_t v) {
    // Big-endian, unlike the host-order helpers in pcapng.cpp; used for the exported-PDU tags and
    // the SocketCAN header.
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* at, uint32_t v) {
    Put16(at, static_cast<uint16_t>(v >> 16));
    Put16(at + 2, static_cast<uint16_t>(v));
}

// Tags of an exported PDU (Wireshark's upper-PDU link type): which dissector decodes the
// bytes and, for DoIP, the addresses and ports of the message.
enum ExportTag : uint16_t {
    kTagEnd = 0,
    kTagDissector = 12,
    kTagIpv4Source = 20,
    kTagIpv4Destination = 21,
    kTagIpv6Source = 22,
    kTagIpv6Destination = 23,
    kTagPortType = 24,
    kTagSourcePort = 25,
    kTagDestinationPort = 26,
};
constexpr uint32_t kPortTypeTcp = 2;
constexpr uint32_t kPortTypeUdp = 3;

// Appends one tag; values are padded to 32 bits (names with zeros).
void Tag(std::vector<uint8_t>& out, uint16_t code, const void* value, size_t length) {
    const size_t padded = (length + 3) & ~static_cast<size_t>(3);
    const size_t at = out.size();
    out.resize(at + 4 + padded, 0);
    Put16(out.data() + at, code);
    // The length field holds the padded length: the 15-byte dissector name in Note is written with
    // length 16 and one zero byte.
    Put16(out.data() + at + 2, static_cast<uint16_t>(padded));
    if (length > 0) std::memcpy(out.data() + at + 4, value, length);
}
void TagNumber(std::vector<uint8_t>& out, uint16_t code, uint32_t value) {
    uint8_t bytes[4];
    Put32(bytes, value);
    Tag(out, code, bytes, 4);
}
void TagAddress(std::vector<uint8_t>& out, const Endpoint& e, bool source) {
    // An endpoint of family 0 adds no address tag.
    if (e.family == 4) Tag(out, source ? kTagIpv4Source : kTagIpv4Destination, e.address, 4);
    if (e.family == 6) Tag(out, source ? kTagIpv6Source : kTagIpv6Destination, e.address, 16);
}

// The writer's state: sequence numbers per TCP connection and the file's bookkeeping.
struct Writer {
    // Blocks built but not yet written to the file.
    std::vector<uint8_t> out;
    std::vector<uint8_t> tags;
    // Bytes already written to the file; together with out.size() this is measured against the
    // limit.
    uint64_t written = 0;
    bool stopped = false;  // limit reached or write failed

    // true when `bytes` more still fit below the limit (with room for the closing note).
    bool Fits(size_t bytes) const {
        // With a 512 MiB limit, a block is refused once it would leave less than 1024 bytes free,
        // so the note from LimitReached still fits, since it is appended without this check.
        return written + out.size() + bytes + kNoteReserve <= settings.limitBytes;
    }

    void LimitReached(uint64_t timeNs) {
        stopped = true;
        summary.limitReached = true;
        // Producers stop at once; records already queued are skipped by Process because stopped is
        // set.
        recording.store(false);
        char text[200];
        snprintf(text, sizeof text, "Trace size limit of %llu MiB reached: recording stopped here",
                 static_cast<unsigned long long>(settings.limitBytes >> 20));
        // The note goes on the DoIP interface at the time of the refused record and is not counted
        // in summary.records.
        Note(timeNs, text);
        if (settings.warn) {
            snprintf(text, sizeof text, "TRACE: size limit of %llu MiB reached, recording stopped (%s)",
                     static_cast<unsigned long long>(settings.limitBytes >> 20), settings.path.c_str());
            settings.warn(text);
        }
    }

    // A comment of the trace itself, as a text line of its own (also in the packet comment).
    void Note(uint64_t timeNs, const std::string& text) {
        tags.clear();
        static const char kText[] = "data-text-lines";
        Tag(tags, kTagDissector, kText, sizeof kText - 1);
        Tag(tags, kTagEnd, nullptr, 0);
        const std::string line = text + "\n";
        const pcapng::Piece parts[] = {{tags.data(), tags.size()},
                                       {reinterpret_cast<const uint8_t*>(line.data()), line.size()}};
        // No Fits check: a note after the limit relies on kNoteReserve.
        pcapng::AppendPacket(out, kIfDoip, timeNs, parts, 2, text);
    }

    // One DoIP message, whole, handed to Wireshark's DoIP dissector with its ends.
    void Doip(const Head& head, const uint8_t* data, size_t length, uint32_t portType) {
        tags.clear();
        static const char kDoip[] = "doip";
        Tag(tags, kTagDissector, kDoip, sizeof kDoip - 1);
        TagAddress(tags, head.from, true);
        TagAddress(tags, head.to, false);
        // Ports are tagged even when an address is unknown, and they are 0 in that case.
        TagNumber(tags, kTagPortType, portType);
        TagNumber(tags, kTagSourcePort, head.from.port);
        TagNumber(tags, kTagDestinationPort, head.to.port);
        Tag(tags, kTagEnd, nullptr, 0);
        const std::string comment = (head.flags & kFlagDecrypted) ? "decrypted TLS" : "";
        // Checked before anything is appended, so a refused message leaves out unchanged.
        if (!Fits(pcapng::PacketBlockSize(tags.size() + length, comment.size()))) {
            LimitReached(head.timeNs);
            return;
        }
        const pcapng::Piece parts[] = {{tags.data(), tags.size()}, {data, length}};
        pcapng::AppendPacket(out, kIfDoip, head.timeNs, parts, 2, comment);
        Counted();
    }

    void Counted() {
        ++summary.records;
        recordsSoFar.store(summary.records, std::memory_order_relaxed);
    }

    void Can(const Head& head, const uint8_t* data, size_t length) {
        if (!Fits(pcapng::PacketBlockSize(length, 0))) {
            LimitReached(head.timeNs);
            return;
        }
        const pcapng::Piece parts[] = {{data, length}};
        pcapng::AppendPacket(out, kIfCan, head.timeNs, parts, 1);
        Counted();
    }

    void Process(const std::vector<uint8_t>& batch) {
        // Walks the records by their size field and stops when less than a whole Head remains.
        for (size_t at = 0; at + sizeof(Head) <= batch.size();) {
            Head head;
            std::memcpy(&head, batch.data() + at, sizeof head);
            const uint8_t* data = batch.data() + at + sizeof head;
            const size_t length = head.size - sizeof head;
            at += head.size;
            // After the limit or a failed write, records are still stepped over but no longer
            // written.
            if (stopped) continue;
            if (head.kind == kTcp) Doip(head, data, length, kPortTypeTcp);
            if (head.kind == kUdp) Doip(head, data, length, kPortTypeUdp);
            if (head.kind == kCan) Can(head, data, length);
            // Writes in pieces of about 1 MiB so a large batch does not pile up in out.
            if (out.size() >= kFlushAt) Flush();
        }
    }

    // Writes the blocks built so far; a failure is told at once and ends the recording.
    void Flush() {
        size_t done = 0;
        while (done < out.size() && !summary.failed) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            // An interrupted write is retried, and a partial write continues from done.
            if (n < 0 && errno == EINTR) continue;
            // A return of zero also counts as a failure, so the loop cannot spin.
            if (n <= 0) {
                const char* why = n < 0 ? std::strerror(errno) : "nothing written";
                fprintf(stderr, "TRACE: cannot write trace file %s: %s\n", settings.path.c_str(), why);
                fflush(stderr);
                if (settings.warn) {
                    char text[200];
                    snprintf(text, sizeof text, "TRACE: cannot write trace file %s: %s", settings.path.c_str(), why);
                    settings.warn(text);
                }
                summary.failed = true;
                stopped = true;
                recording.store(false);
                break;
            }
            done += static_cast<size_t>(n);
        }
        // written counts only bytes that reached the file. out is emptied even on failure, so the
        // rest is discarded, and later calls write nothing because summary.failed stays set.
        written += done;
        out.clear();
    }
};

// Created by Open and kept after Close; only the next Open deletes it, once the previous thread
// has been joined.
Writer* theWriter = nullptr;

void WriterLoop() {
    Writer& w = *theWriter;
    std::vector<uint8_t> batch;
    uint64_t droppedTold = 0;
    for (;;) {
        bool last = false;
        uint64_t dropped = 0;
        {
            std::unique_lock<std::mutex> guard(queueLock);
            // Returns on stop, when 256 KiB are waiting, or after 20 ms; the predicate also covers
            // spurious wakeups.
            queueWake.wait_for(guard, kWriteInterval, [] { return stopWriter || queue.size() >= kWakeAt; });
            // Takes the whole queue in one step and gives producers back the emptied buffer with
            // its capacity.
            batch.swap(queue);
            // Read together with the swap: once stopWriter is seen, no record can follow, so this
            // batch is the last.
            last = stopWriter;
            dropped = droppedRecords;
        }
        w.Process(batch);
        batch.clear();
        // Reports only the drops since the last note, placed after this batch's records; counts of
        // 7 and then 10 give notes of 7 and 3.
        if (dropped > droppedTold && !w.stopped) {
            char text[200];
            snprintf(text, sizeof text, "%llu records not recorded: the trace writer could not keep up",
                     static_cast<unsigned long long>(dropped - droppedTold));
            w.Note(NowNs(), text);
            droppedTold = dropped;
        }
        w.Flush();
        if (last) return;
    }
}

int signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // Only write is used in the handler. If the pipe cannot take the byte, the process ends with
    // status 128 plus the signal number.
    if (write(signalPipe[1], &b, 1) != 1) _exit(128 + sig);
}

}  // namespace

Endpoint FromSocketAddress(const sockaddr* address) {
    Endpoint e;
    // Families other than AF_INET and AF_INET6 give an empty endpoint.
    if (address == nullptr) return e;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        e.family = 4;
        std::memcpy(e.address, &in->sin_addr, 4);
        e.port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        e.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            e.family = 4;
            std::memcpy(e.address, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = 6;
            std::memcpy(e.address, in6->sin6_addr.s6_addr, 16);
        }
    }
    return e;
}

Endpoint LocalOf(int descriptor) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    // A negative descriptor or a failing call gives family 0.
    if (descriptor < 0 || getsockname(descriptor, reinterpret_cast<sockaddr*>(&s), &length) != 0) return Endpoint{};
    return FromSocketAddress(reinterpret_cast<sockaddr*>(&s));
}

Endpoint PeerOf(int descriptor) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    if (descriptor < 0 || getpeername(descriptor, reinterpret_cast<sockaddr*>(&s), &length) != 0) return Endpoint{};
    return FromSocketAddress(reinterpret_cast<sockaddr*>(&s));
}

namespace {
bool Unspecified(const Endpoint& e) {
    // Family 4 checks 4 bytes; any other family checks all 16.
    const size_t length = e.family == 4 ? 4 : 16;
    for (size_t i = 0; i < length; ++i)
        if (e.address[i] != 0) return false;
    return true;
}
}  // namespace

Endpoint LocalTowards(int descriptor, const sockaddr* remote) {
    Endpoint local = LocalOf(descriptor);
    // The bound address is returned unchanged when it is specific, when it is unknown, or when
    // there is no remote.
    if (local.family == 0 || remote == nullptr || !Unspecified(local)) return local;
    // Connecting a datagram socket sends nothing; it only makes the kernel pick the route and
    // with it the source address.
    socklen_t length = remote->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int probe = ::socket(remote->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return local;
    char device[64] = {};
    socklen_t deviceLength = sizeof device;
    // The probe uses the same device as the socket, if it has one, so the route is looked up
    // through that device.
    if (getsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, device, &deviceLength) == 0 && deviceLength > 0 &&
        device[0] != 0)
        setsockopt(probe, SOL_SOCKET, SO_BINDTODEVICE, device, deviceLength);
    const int on = 1;
    // Without SO_BROADCAST, connect towards a broadcast address would fail.
    setsockopt(probe, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (::connect(probe, remote, length) == 0) {
        const Endpoint routed = LocalOf(probe);
        // The routed address is taken when its family matches, or when a socket bound to :: is
        // routed to any address, and the socket's own port is kept. A socket bound to :: on port
        // 5000 sending to an IPv4 host gets the routed IPv4 address with port 5000.
        if (routed.family == local.family || (routed.family != 0 && local.family == 6)) {
            const uint16_t port = local.port;
            local = routed;
            local.port = port;
        }
    }
    ::close(probe);
    return local;
}

bool Open(const Settings& given, std::string* error) {
    std::lock_guard<std::mutex> guard(stateLock);
    // Only one trace at a time; a second Open fails until Close.
    if (!closed) {
        if (error) *error = "a trace is already open";
        return false;
    }
    // Never waits on a FIFO, and never writes into anything but a regular file.
    std::string why;
    const int descriptor = output_path::OpenRegular(given.path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &why);
    if (descriptor < 0) {
        if (error) *error = "cannot open trace file " + given.path + ": " + why;
        return false;
    }
    // Settings and fd are set before the thread starts, which lets the writer read them without
    // stateLock.
    settings = given;
    fd = descriptor;
    summary = Summary{};
    summary.path = given.path;
    recordsSoFar.store(0);
    delete theWriter;
    theWriter = new Writer();
    pcapng::AppendSectionHeader(theWriter->out, given.application);
    // Snap lengths are 262144 for exported PDUs and 72 for a SocketCAN frame of 8 header and 64
    // data bytes.
    pcapng::AppendInterface(theWriter->out, pcapng::kLinkUpperPdu, 262144, "doip");
    pcapng::AppendInterface(theWriter->out, pcapng::kLinkSocketCan, 72, "can");
    // The header is written synchronously, so a file that cannot be written makes Open fail rather
    // than the writer.
    theWriter->Flush();
    if (summary.failed) {
        ::close(fd);
        fd = -1;
        if (error) *error = "cannot write trace file " + given.path;
        return false;
    }
    {
        std::lock_guard<std::mutex> q(queueLock);
        // Reset under queueLock together with turning recording on, so producers start on an empty
        // queue with no drops counted.
        queue.clear();
        droppedRecords = 0;
        stopWriter = false;
        recording.store(true);
    }
    closed = false;
    writer = std::thread(WriterLoop);
    return true;
}

void Stream(const Endpoint& from, const Endpoint& to, const uint8_t* head, size_t headLength, const uint8_t* body,
            size_t bodyLength, bool decryptedTls) {
    // The unlocked check makes calls cheap while no trace is open; Enqueue checks again under the
    // lock.
    if (!Active()) return;
    Enqueue(kTcp, decryptedTls ? kFlagDecrypted : 0, &from, &to, head, headLength, body, bodyLength);
}

void Datagram(const Endpoint& from, const Endpoint& to, const uint8_t* data, size_t length) {
    if (!Active()) return;
    Enqueue(kUdp, 0, &from, &to, data, length, nullptr, 0);
}

void CanFrame(uint32_t canId, uint8_t length, uint8_t flags, bool fd, const uint8_t* data) {
    if (!Active()) return;
    // LINKTYPE_CAN_SOCKETCAN: identifier and flags in network byte order, length, FD flags
    // (0x04 marks an FD frame), two reserved bytes, then 8 or 64 data bytes.
    const size_t room = fd ? 64 : 8;
    uint8_t frame[8 + 64] = {};
    Put32(frame, canId);
    // The length is clamped to the room; a classic frame given length 12 records 8 bytes. The
    // record always holds 8 + room bytes, 16 or 72, with zeros after the data.
    frame[4] = length > room ? static_cast<uint8_t>(room) : length;
    // Classic frames get a zero flags byte, whatever was passed in.
    frame[5] = fd ? static_cast<uint8_t>(flags | 0x04) : 0;
    std::memcpy(frame + 8, data, frame[4]);
    Enqueue(kCan, 0, nullptr, nullptr, frame, 8 + room, nullptr, 0);
}

uint64_t RecordsSoFar() { return recordsSoFar.load(std::memory_order_relaxed); }

std::string OpenedPath() {
    std::lock_guard<std::mutex> guard(stateLock);
    return summary.path;
}

Summary Close() {
    std::lock_guard<std::mutex> guard(stateLock);
    if (closed) return summary;
    {
        std::lock_guard<std::mutex> q(queueLock);
        // Under queueLock, so no producer can add a record after the writer's last swap.
        recording.store(false);
        stopWriter = true;
    }
    queueWake.notify_one();
    // After the join, summary is final and no longer touched by the writer.
    if (writer.joinable()) writer.join();
    ::close(fd);
    fd = -1;
    closed = true;
    return summary;
}

void CloseOnTerminationSignals() {
    // Set up at most once; if pipe2 fails, the signals are left untouched.
    if (signalPipe[0] >= 0) return;
    if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
    // Waits on the pipe outside signal context, where Close may take its locks. It then restores
    // the default action and raises the same signal so the process ends by it.
    std::thread([] {
        unsigned char b = 0;
        while (read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        Close();
        signal(b, SIG_DFL);
        raise(b);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace trace
