/*
 * Builds pcapng blocks by appending to a caller's byte vector in this machine's byte order. Each
 * Append function opens a block with BeginBlock, writes fixed fields with Put16/Put32, and adds
 * options through PutOption, each padded to 32 bits. It then closes the block with EndBlock, which
 * fills in the total length at both ends. The interface blocks' order sets the ids that
 * AppendPacket and AppendStatistics refer to.
 */
#include "logging/pcapng.h"

#include <cstring>

namespace pcapng {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kInterfaceStatistics = 0x00000005;
constexpr uint32_t kEnhancedPacket = 0x00000006;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbUserApplication = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfTimeResolution = 9;
constexpr uint16_t kIsbEndTime = 3;
constexpr uint16_t kIsbDropped = 5;

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
size_t Padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    const size_t at = out.size();
    out.resize(at + 2);
    std::memcpy(out.data() + at, &v, 2);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}
void PutBytes(std::vector<uint8_t>& out, const void* data, size_t length) {
    const size_t at = out.size();
    // The padding after the data is zero-filled; PutOption's length field still holds the unpadded
    // size.
    out.resize(at + Padded(length), 0);
    if (length > 0) std::memcpy(out.data() + at, data, length);
}
void PutOption(std::vector<uint8_t>& out, uint16_t code, const void* data, size_t length) {
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(length));
    PutBytes(out, data, length);
}
// A block's type and a length field patched by EndBlock.
size_t BeginBlock(std::vector<uint8_t>& out, uint32_t type) {
    const size_t start = out.size();
    Put32(out, type);
    Put32(out, 0);
    return start;
}
void EndBlock(std::vector<uint8_t>& out, size_t start) {
    // The total already counts the trailing length word appended below; a section header with no
    // options has 28 bytes so far and gets 32.
    const uint32_t length = static_cast<uint32_t>(out.size() - start + 4);
    std::memcpy(out.data() + start + 4, &length, 4);
    Put32(out, length);
}
// Option texts are limited to what one option can hold.
std::string Cut(const std::string& text) { return text.size() > 60000 ? text.substr(0, 60000) : text; }

}  // namespace

void AppendSectionHeader(std::vector<uint8_t>& out, const std::string& application) {
    const size_t start = BeginBlock(out, kSectionHeader);
    // Byte-order magic written in host order, then major version 1 and minor version 0.
    Put32(out, 0x1A2B3C4D);
    Put16(out, 1);
    Put16(out, 0);
    Put32(out, 0xFFFFFFFF);  // section length not given
    Put32(out, 0xFFFFFFFF);
    const std::string app = Cut(application);
    if (!app.empty()) PutOption(out, kShbUserApplication, app.data(), app.size());
    PutOption(out, kOptEnd, nullptr, 0);
    EndBlock(out, start);
}

void AppendInterface(std::vector<uint8_t>& out, uint16_t linkType, uint32_t snapLength, const std::string& name) {
    const size_t start = BeginBlock(out, kInterfaceDescription);
    Put16(out, linkType);
    Put16(out, 0);
    Put32(out, snapLength);
    const std::string text = Cut(name);
    if (!text.empty()) PutOption(out, kIfName, text.data(), text.size());
    // if_tsresol 9 means 10^-9 s, so the timestamps passed to AppendPacket and AppendStatistics
    // are in nanoseconds.
    const uint8_t nanoseconds = 9;
    PutOption(out, kIfTimeResolution, &nanoseconds, 1);
    PutOption(out, kOptEnd, nullptr, 0);
    EndBlock(out, start);
}

size_t PacketBlockSize(size_t captured, size_t commentLength) {
    // Mirrors AppendPacket: 32 bytes of fixed fields and both length words, the padded data, then
    // for a comment its option header, padded text and end option. Example: 5 captured bytes and a
    // 13-character comment give 32 + 8 + 4 + 16 + 4 = 64.
    size_t size = 32 + Padded(captured);
    if (commentLength > 0) size += 4 + Padded(commentLength) + 4;
    return size;
}

void AppendPacket(std::vector<uint8_t>& out, uint32_t interfaceId, uint64_t timeNs, const Piece* parts,
                  size_t partCount, const std::string& comment) {
    size_t captured = 0;
    for (size_t i = 0; i < partCount; ++i) captured += parts[i].length;
    const size_t start = BeginBlock(out, kEnhancedPacket);
    Put32(out, interfaceId);
    // Timestamp as high then low 32 bits; captured and original length are equal because nothing
    // is truncated here.
    Put32(out, static_cast<uint32_t>(timeNs >> 32));
    Put32(out, static_cast<uint32_t>(timeNs));
    Put32(out, static_cast<uint32_t>(captured));
    Put32(out, static_cast<uint32_t>(captured));
    const size_t data = out.size();
    // The parts are copied back to back into one zero-padded area, so a reader sees them as a
    // single packet.
    out.resize(data + Padded(captured), 0);
    size_t at = data;
    for (size_t i = 0; i < partCount; ++i) {
        if (parts[i].length > 0) std::memcpy(out.data() + at, parts[i].data, parts[i].length);
        at += parts[i].length;
    }
    // Without a comment the block carries no options at all, not even an end marker.
    if (!comment.empty()) {
        const std::string text = Cut(comment);
        PutOption(out, kOptComment, text.data(), text.size());
        PutOption(out, kOptEnd, nullptr, 0);
    }
    EndBlock(out, start);
}

void AppendStatistics(std::vector<uint8_t>& out, uint32_t interfaceId, uint64_t timeNs, uint64_t dropped,
                      const std::string& comment) {
    const size_t start = BeginBlock(out, kInterfaceStatistics);
    Put32(out, interfaceId);
    Put32(out, static_cast<uint32_t>(timeNs >> 32));
    Put32(out, static_cast<uint32_t>(timeNs));
    const std::string text = Cut(comment);
    if (!text.empty()) PutOption(out, kOptComment, text.data(), text.size());
    // isb_endtime repeats the block's timestamp as high then low 32-bit words; isb_ifdrop is the
    // 64-bit drop count.
    const uint32_t end[2] = {static_cast<uint32_t>(timeNs >> 32), static_cast<uint32_t>(timeNs)};
    PutOption(out, kIsbEndTime, end, sizeof end);
    PutOption(out, kIsbDropped, &dropped, sizeof dropped);
    PutOption(out, kOptEnd, nullptr, 0);
    EndBlock(out, start);
}

}  // namespace pcapng
