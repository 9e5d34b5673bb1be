// pcapng blocks (the capture format of Wireshark and tshark), built into a byte buffer in the
// byte order of this machine (the section header's magic tells readers which one it is).
// Every block is whole and padded to 32 bits, so a file cut after any block stays readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcapng {

constexpr uint16_t kLinkSocketCan = 227;   // LINKTYPE_CAN_SOCKETCAN: classic and FD frames
constexpr uint16_t kLinkUpperPdu = 252;    // LINKTYPE_WIRESHARK_UPPER_PDU (exported PDUs)

// Section header block; `application` goes into shb_userappl.
void AppendSectionHeader(std::vector<uint8_t>& out, const std::string& application);
// Interface description block with nanosecond time stamps and the given name.
void AppendInterface(std::vector<uint8_t>& out, uint16_t linkType, uint32_t snapLength, const std::string& name);
// Enhanced packet block carrying the bytes of `parts` in order (captured length = their sum),
// with an opt_comment when `comment` is not empty.
struct Piece {
    const uint8_t* data;
    size_t length;
};
void AppendPacket(std::vector<uint8_t>& out, uint32_t interfaceId, uint64_t timeNs, const Piece* parts,
                  size_t partCount, const std::string& comment = std::string());
// Size of such a block for `captured` bytes and a comment of `commentLength` characters.
size_t PacketBlockSize(size_t captured, size_t commentLength);
// Interface statistics block: the end time, packets dropped (isb_ifdrop) and a comment.
void AppendStatistics(std::vector<uint8_t>& out, uint32_t interfaceId, uint64_t timeNs, uint64_t dropped,
                      const std::string& comment);

}  // namespace pcapng
