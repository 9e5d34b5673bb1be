/*
 * Builds a PDX zip package for flashing a simulated ECU: an ODX-F document describing a driver
 * block and two logical blocks, a diagnostic layer document, an index.xml catalog and an external
 * binary data file for block 1. The options can apply one named corruption and one named form
 * variant. Block bytes come from a seeded generator, so the same seed gives the same blocks. The
 * driver and block 0 are written inline as hex, while block 1 is streamed into a file. All files
 * go into a staging directory that is removed when generate returns or throws, and are then zipped
 * with libzip. Some corruptions patch the finished archive's bytes afterwards, and the result
 * reports each block's address, size and SHA-256 digest plus simulator options.
 */
#include "sim/pkggen/pkggen.h"

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "sim/image_header.h"
#include "sim/sa2.h"
#include "sim/sha256.h"

namespace fs = std::filesystem;

namespace ecusim {
namespace pkggen {
namespace {

// Strips only spaces and tabs from both ends. An all-blank string gives the empty string, for
// example "  AB1 " gives "AB1".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Formats as eight uppercase hex digits, zero-padded: 0x1000 gives "00001000". The 16-byte buffer
// holds the eight digits plus the terminator.
std::string hex8(uint32_t v) {
    char t[16];
    snprintf(t, sizeof t, "%08X", v);
    return t;
}

// Escapes &, <, > and the double quote, so that values can sit in element text or in a
// double-quoted attribute. Every other character is copied unchanged.
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Deterministic block contents: the image header (logical blocks) then a xorshift stream.
class BlockData {
public:
    // The state mixes the seed and the block index, so each block gets its own stream. The driver
    // passes -1, so its index term is 0: with seed 0 the state becomes 0 + 0 + 1 = 1.
    BlockData(uint32_t seed, int block, std::vector<uint8_t> header)
        : state_(seed * 2654435761u + static_cast<uint32_t>(block + 1) * 40503u + 1u), header_(std::move(header)) {
        // A xorshift state of zero would stay zero forever and yield only zero bytes.
        if (state_ == 0) state_ = 1;
    }
    // Fills `out` with the next `n` bytes.
    void next(uint8_t* out, size_t n) {
        // pos_ persists across calls, so the header is served exactly once. The xorshift only
        // advances for bytes past it, so the concatenated output does not depend on how callers
        // split n; the 1 MiB chunks in writeDataFile give the same bytes as a single call would.
        for (size_t i = 0; i < n; ++i, ++pos_) {
            if (pos_ < header_.size()) {
                out[i] = header_[pos_];
                continue;
            }
            // Uses the xorshift32 shifts 13, 17 and 5. Each output byte is bits 11 to 18 of the
            // new state.
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            out[i] = static_cast<uint8_t>(state_ >> 11);
        }
    }

private:
    // Generator state; it is never zero after construction.
    uint32_t state_;
    // Bytes emitted before the pseudo-random stream. It is empty for the driver block.
    std::vector<uint8_t> header_;
    // Count of bytes emitted so far, across all calls.
    size_t pos_ = 0;
};

// Produces a block's bytes as hex text (for INTERN-FLASHDATA) and its digest.
std::string inlineHex(BlockData& data, uint32_t size, std::string& digest) {
    // Holds the whole block in memory. The digest covers the raw bytes, not the hex text.
    std::vector<uint8_t> bytes(size);
    data.next(bytes.data(), size);
    digest = toHex(Sha256::of(bytes));
    return toHex(bytes);
}

// Streams a block's bytes into a file and returns its digest.
std::string writeDataFile(BlockData& data, uint32_t size, const fs::path& path) {
    // Hashes exactly the bytes it writes, chunk by chunk, so the returned digest matches the
    // file's content at this point.
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    Sha256 h;
    std::vector<uint8_t> chunk(1 << 20);
    for (uint32_t left = size; left > 0;) {
        // Every chunk is 1 MiB except the last, which carries the remainder. For example, 2.5 MiB
        // is written as 1, 1 and 0.5 MiB.
        const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(chunk.size()));
        data.next(chunk.data(), n);
        h.update(chunk.data(), n);
        f.write(reinterpret_cast<const char*>(chunk.data()), n);
        left -= n;
    }
    // Checking the flush makes a failed write surface here rather than as a silently short file.
    if (!f.flush()) throw std::runtime_error("cannot write " + path.string());
    return toHex(h.finish());
}

void addFileToZip(zip_t* z, const fs::path& file, const std::string& name, bool store) {
    // The source covers the whole file (offset 0, length -1). libzip reads it when the archive is
    // closed, so the staged file must still exist at zip_close.
    zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
    if (src == nullptr) throw std::runtime_error(std::string("zip: ") + zip_strerror(z));
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    // libzip only takes ownership of the source when the add succeeds, so on failure it is freed
    // here.
    if (idx < 0) {
        zip_source_free(src);
        throw std::runtime_error(std::string("zip: ") + zip_strerror(z));
    }
    // Stored, uncompressed entries keep the raw data bytes in the archive, which flipEntryByte
    // relies on to change data at a known offset.
    if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
}

// Removes the staging tree on destruction, whether generate returns or throws. The error_code form
// keeps the destructor from throwing, and an empty path removes nothing.
struct StagingDir {
    fs::path path;
    ~StagingDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

// For example, part number "5Q0906259", version "0001" and keyType 0 give "FL_5Q0906259_0001_E".
// keyType 1 adds "_S", and other values add no suffix.
std::string baseName(const PackageOptions& o) {
    std::string name = "FL_" + trim(o.partNumber) + "_" + o.softwareVersion;
    if (o.keyType == 0) name += "_E";
    if (o.keyType == 1) name += "_S";
    return name;
}

// Keys accepted in PackageOptions::corruption, each paired with a description of the defect it
// plants. generate rejects any key not listed. The function-local static is built once.
const std::vector<std::pair<std::string, std::string>>& corruptionNames() {
    static const std::vector<std::pair<std::string, std::string>> names{
        {"data_nonhex", "a character that is not hex inside block 0's DATA"},
        {"data_odd", "one hex digit too many in block 0's DATA"},
        {"data_short", "block 0's DATA one byte shorter than declared"},
        {"data_empty", "block 0's DATA empty"},
        {"data_entity", "block 0's DATA made of nested internal entities (exponential expansion)"},
        {"attribute_entity", "nested internal entities (exponential expansion) in an attribute value"},
        {"datafile_entity", "block 1's DATAFILE name made of nested internal entities (exponential expansion)"},
        {"file_missing", "block 1's data file left out of the archive"},
        {"file_folder", "block 1's data file replaced by a folder of that name"},
        {"file_short", "block 1's data file one byte shorter than declared"},
        {"file_long", "block 1's data file one byte longer than declared"},
        {"file_outside", "block 1's DATAFILE name climbing out of the package"},
        {"size_huge", "block 1's UNCOMPRESSED-SIZE 99999999999999999999"},
        {"size_negative", "block 1's UNCOMPRESSED-SIZE -1"},
        {"size_4g", "block 1's UNCOMPRESSED-SIZE 4294967296"},
        {"address_wrap", "block 1's SOURCE-START-ADDRESS 100000000 (above 32 bits)"},
        {"signature_odd", "block 0's FW-SIGNATURE one hex digit short (63)"},
        {"sa2_nonhex", "the SA2 data with a character that is not hex"},
        {"zip_crc", "one byte of block 1's stored data file flipped inside the archive"},
        {"dup_entry", "a second, different entry under the name of block 1's data file"},
        {"overlap", "block 1 starting inside block 0"},
        {"same_address", "block 1 at block 0's address"},
        {"alfid_length", "the ALFIDs FF4444 (15 address and size bytes for the erase)"},
        {"alfid_digits", "the ALFIDs 44444 (5 hex digits)"},
        {"blockver_empty", "block 0's block version empty"},
        {"datafile_stamp", "block 1's DATAFILE naming the unpacker's record .unpacked-from"},
        {"security_two_sigs", "block 0 with two SECURITY elements of signature methods"},
        {"update_twice", "Update-Execution given twice, as Completely and as None"},
    };
    return names;
}

// Keys accepted in PackageOptions::form, each selecting a layout variant of the package. They are
// checked against this list the same way as corruptions.
const std::vector<std::pair<std::string, std::string>>& formNames() {
    static const std::vector<std::pair<std::string, std::string>> names{
        {"alfid_spaces", "the ALFID text on an indented line of its own"},
        {"alfid_long", "the ALFID text with two more pairs after the three the flasher reads"},
        {"alfid_long_spaces", "the ALFID text with two more pairs, blanks around it"},
        {"sd_nested", "the session's special data in a nested SDG"},
        {"layer_odx_d", "the layer document named .odx-d"},
        {"layer_odx_and_odx_d", "the layer document as .odx, beside an .odx-d of other byte positions"},
        {"data_spaces", "line breaks and indentation around the DATA hex text"},
        {"security_crc_first", "a CRC32 SECURITY element before the SIGNATURE one in every logical block"},
        {"attachment", "a stored zip archive attached at the end of the PDX"},
    };
    return names;
}

namespace {

// Flips one byte in the middle of the named entry's data in a written zip archive.
void flipEntryByte(const fs::path& archive, const std::string& name) {
    // Scans the raw archive for local file header signatures. It reads the compressed size at
    // offset 18, the name length at 26 and the extra length at 28; the entry's data starts 30 +
    // name + extra bytes after the signature.
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    for (size_t pos = bytes.find(std::string("PK\x03\x04", 4)); pos != std::string::npos;
         pos = bytes.find(std::string("PK\x03\x04", 4), pos + 4)) {
        // Little-endian reads, as in zip headers.
        const auto u16 = [&](size_t at) {
            return size_t(uint8_t(bytes[at])) | (size_t(uint8_t(bytes[at + 1])) << 8);
        };
        const auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
        const size_t nameLen = u16(pos + 26), extraLen = u16(pos + 28), packed = u32(pos + 18);
        // Skips headers whose recorded size is zero. Only the first matching header with data is
        // changed.
        if (bytes.compare(pos + 30, nameLen, name) == 0 && packed > 0) {
            // XORs the middle data byte with 0x5A: with 100 packed bytes, data byte 50 changes.
            // The entry's recorded CRC no longer matches its data.
            bytes[pos + 30 + nameLen + extraLen + packed / 2] ^= 0x5A;
            std::ofstream out(archive, std::ios::binary | std::ios::trunc);
            out << bytes;
            return;
        }
    }
    // Reached when no local header with that name has a non-zero size.
    throw std::runtime_error("entry not found for corruption: " + name);
}

// A name of the same length as name that no other entry has.
std::string dupName(const std::string& name) { return "~" + name.substr(1); }

// Renames an entry of a written zip archive to another name of the same length, in its local
// header and its directory entry.
void renameEntry(const fs::path& archive, const std::string& from, const std::string& to) {
    // Patches the name in place in both the local header (name at offset 30) and the central
    // directory entry (name at offset 46). Because from and to have equal length, the file's
    // layout and every offset stay valid.
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    int renamed = 0;
    for (const char* magic : {"PK\x03\x04", "PK\x01\x02"}) {
        const size_t nameAt = std::string(magic, 4) == std::string("PK\x03\x04", 4) ? 30 : 46;
        for (size_t pos = bytes.find(std::string(magic, 4)); pos != std::string::npos;
             pos = bytes.find(std::string(magic, 4), pos + 4)) {
            // The bounds check keeps compare from reading past the end of the archive.
            if (pos + nameAt + from.size() <= bytes.size() && bytes.compare(pos + nameAt, from.size(), from) == 0) {
                bytes.replace(pos + nameAt, to.size(), to);
                ++renamed;
            }
        }
    }
    // Requires exactly two hits, one local header and one directory entry. Any other count means
    // the name was missing or appeared more than once, and nothing is written.
    if (renamed != 2) throw std::runtime_error("entry not found for renaming: " + from);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

// Validates the options, generates the block data, then builds the three XML texts in memory. It
// writes them to staging, zips everything into the PDX and applies any byte-level corruption last.
PackageResult generate(const PackageOptions& o) {
    const std::string pn = trim(o.partNumber);
    // The part number goes into file names and XML IDs, so after trimming it must be non-empty and
    // contain only ASCII letters and digits.
    if (pn.empty() || pn.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") != std::string::npos)
        throw std::runtime_error("part number must be letters and digits: '" + o.partNumber + "'");
    if (o.softwareVersion.size() != 4) throw std::runtime_error("software version must have 4 characters");
    if (o.blockVersions.size() != 2) throw std::runtime_error("two block versions are needed");
    for (const std::string& v : o.blockVersions)
        if (v.size() != 4) throw std::runtime_error("block versions must have 4 characters");
    // Logical blocks must be able to hold the whole image header that BlockData emits first. The
    // driver needs only one byte.
    if (o.inlineSize < kImageHeaderSize || o.externSize < kImageHeaderSize || o.driverSize == 0)
        throw std::runtime_error("block sizes: driver at least 1 byte, logical blocks at least 16 bytes");
    // Only the length is checked here: six characters, two for each of erase, download and check
    // memory.
    if (o.alfids.size() != 6) throw std::runtime_error("ALFIDs: 6 hex digits (erase, download, check memory)");

    const std::string base = baseName(o);
    const std::string odxName = base + ".odx-f";
    // Only the ODX-F document carries the FL_ prefix, so that a search for "FL_.*" finds it alone.
    const std::string stem = pn + "_" + o.softwareVersion;
    const std::string dataName = stem + "_B1.bin";
    // layerName is the .odx or .odx-d layer document.
    const std::string layerName = "EV_" + pn + "_001" + (o.form == "layer_odx_d" ? ".odx-d" : ".odx");
    // Beside the .odx: a layer of the same name as .odx-d whose byte positions are wrong.
    const std::string otherLayerName = o.form == "layer_odx_and_odx_d" ? "EV_" + pn + "_001.odx-d" : std::string();
    const std::string emId = "EM_" + pn;
    const std::string sessionId = emId + ".SES_Programming";
    // An empty SA2 program falls back to the default. The same bytes go into the ODX-F document
    // and into the simulator options.
    std::vector<uint8_t> sa2 = o.sa2Program.empty() ? defaultSa2Program() : o.sa2Program;
    std::vector<std::string> accepted = o.acceptedSoftwareVersions;
    // With no list given, both "0220" and the package's own software version are accepted.
    if (accepted.empty()) accepted = {"0220", o.softwareVersion};

    fs::create_directories(o.outDir);
    StagingDir staging;
    // A random suffix keeps concurrent runs in the same output directory from sharing a staging
    // folder. The leading dot keeps the folder apart from the PDX files written beside it.
    staging.path = fs::path(o.outDir) / (".pkggen-" + base + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(staging.path);

    const std::string& bad = o.corruption;
    if (!bad.empty()) {
        bool known = false;
        // Unknown keys are rejected before any data is generated.
        for (const auto& n : corruptionNames()) known = known || n.first == bad;
        if (!known) throw std::runtime_error("unknown corruption: " + bad);
    }
    const std::string& form = o.form;
    if (!form.empty()) {
        bool known = false;
        for (const auto& n : formNames()) known = known || n.first == form;
        if (!known) throw std::runtime_error("unknown form: " + form);
    }
    PackageResult result;
    result.odxName = odxName;
    const uint32_t addr0 = o.flashAddress;
    // Block 1 starts at the first 64 KiB boundary at or after the end of block 0. With addr0
    // 0x10000 and inlineSize 0x2000: 0x12000 + 0xFFFF = 0x21FFF, masked to 0x20000. The sum is
    // done in 64 bits.
    uint32_t addr1 = static_cast<uint32_t>((uint64_t(addr0) + o.inlineSize + 0xFFFF) & ~uint64_t(0xFFFF));
    if (bad == "overlap") addr1 = addr0 + o.inlineSize / 2;
    if (bad == "same_address") addr1 = addr0;
    // Block 1's end, address plus size, must not exceed 0xFFFFFFFF.
    if (uint64_t(addr1) + o.externSize > 0xFFFFFFFFull) throw std::runtime_error("blocks do not fit 32-bit addresses");

    // Each generator has its own state, so generating the three blocks in this order has no effect
    // on their contents. The logical blocks begin with an image header built from their index,
    // block version and software version.
    BlockData drv(o.dataSeed, -1, {});
    BlockData b0(o.dataSeed, 0, makeImageHeader(0, o.blockVersions[0], o.softwareVersion));
    BlockData b1(o.dataSeed, 1, makeImageHeader(1, o.blockVersions[1], o.softwareVersion));
    std::string dDrv, d0;
    const std::string hexDrv = inlineHex(drv, o.driverSize, dDrv);
    const std::string hex0 = inlineHex(b0, o.inlineSize, d0);
    const std::string d1 = writeDataFile(b1, o.externSize, staging.path / dataName);
    // The file is resized after hashing, so the declared size and digest still describe the full,
    // unaltered data.
    if (bad == "file_short") fs::resize_file(staging.path / dataName, o.externSize - 1);
    if (bad == "file_long") fs::resize_file(staging.path / dataName, uint64_t(o.externSize) + 1);
    // The order is driver, block 0, block 1; the datablock calls below index into this vector.
    result.blocks = {{"DB_Driver", o.driverAddress, o.driverSize, dDrv},
                     {"DB_Block0", addr0, o.inlineSize, d0},
                     {"DB_Block1", addr1, o.externSize, d1}};

    // The ODX-F document.
    std::string alfidText = o.alfids;
    if (bad == "alfid_length") alfidText = "FF4444";
    if (bad == "alfid_digits") alfidText = "44444";
    // This keeps the real ALFID digits but wraps them in a line break and indentation.
    if (form == "alfid_spaces") alfidText = "\n                " + o.alfids + "\n              ";
    if (form == "alfid_long") alfidText = o.alfids + "5566";
    if (form == "alfid_long_spaces") alfidText = " " + o.alfids + "5566 ";
    std::ostringstream x;
    // Writes one EXPECTED-IDENT whose ID is prefixed with the session ID, with one IDENT-VALUE per
    // entry in values.
    auto expected = [&](const std::string& name, const std::vector<std::string>& values) {
        x << "          <EXPECTED-IDENT ID=\"" << sessionId << "." << name << "\">\n"
          << "            <SHORT-NAME>" << name << "</SHORT-NAME>\n            <IDENT-VALUES>\n";
        for (const std::string& v : values)
            x << "              <IDENT-VALUE TYPE=\"A_ASCIISTRING\">" << xmlEscape(v) << "</IDENT-VALUE>\n";
        x << "            </IDENT-VALUES>\n          </EXPECTED-IDENT>\n";
    };
    // Only block 1's size text can be corrupted. The same text goes into COMPRESSED-SIZE and
    // UNCOMPRESSED-SIZE, since the data is written with method 00.
    auto sizeText = [&](const BlockInfo& b) -> std::string {
        if (b.id != "DB_Block1") return std::to_string(b.size);
        if (bad == "size_huge") return "99999999999999999999";
        if (bad == "size_negative") return "-1";
        if (bad == "size_4g") return "4294967296";
        return std::to_string(b.size);
    };
    // logical is -1 for the driver, which gets no OWN-IDENTS and no CRC element. Otherwise logical
    // indexes blockVersions.
    auto datablock = [&](const BlockInfo& b, const char* type, const char* flashdata, int logical) {
        x << "        <DATABLOCK ID=\"" << b.id << "\" TYPE=\"" << type << "\">\n"
          << "          <SHORT-NAME>" << b.id << "</SHORT-NAME>\n"
          << "          <FLASHDATA-REF ID-REF=\"" << flashdata << "\"/>\n"
          << "          <SEGMENTS>\n            <SEGMENT ID=\"SEG_" << b.id << "\">\n"
          << "              <SHORT-NAME>SEG_" << b.id << "</SHORT-NAME>\n"
          << "              <SOURCE-START-ADDRESS>" << (b.id == "DB_Block1" && bad == "address_wrap" ? "100000000" : hex8(b.address))
          << "</SOURCE-START-ADDRESS>\n"
          << "              <COMPRESSED-SIZE>" << sizeText(b) << "</COMPRESSED-SIZE>\n"
          << "              <UNCOMPRESSED-SIZE>" << sizeText(b) << "</UNCOMPRESSED-SIZE>\n"
          << "            </SEGMENT>\n          </SEGMENTS>\n";
        if (logical >= 0)
            x << "          <OWN-IDENTS>\n            <OWN-IDENT ID=\"OI_" << b.id << "\">\n"
              << "              <SHORT-NAME>OI_VWLogicSoftwBlockVersi_Block" << logical << "</SHORT-NAME>\n"
              << "              <IDENT-VALUE TYPE=\"A_ASCIISTRING\">"
              << (logical == 0 && bad == "blockver_empty" ? std::string() : xmlEscape(o.blockVersions[size_t(logical)]))
              << "</IDENT-VALUE>\n            </OWN-IDENT>\n          </OWN-IDENTS>\n";
        x << "          <SECURITYS>\n";
        if (logical >= 0 && form == "security_crc_first")
            x << "            <SECURITY>\n              <SECURITY-METHOD TYPE=\"A_ASCIISTRING\">CRC32</SECURITY-METHOD>\n"
              << "              <FW-CHECKSUM TYPE=\"A_BYTEFIELD\">0BADC0DE</FW-CHECKSUM>\n            </SECURITY>\n";
        // The extra signature element, 64 zeros, comes before the real one.
        if (b.id == "DB_Block0" && bad == "security_two_sigs")
            x << "            <SECURITY>\n              <SECURITY-METHOD TYPE=\"A_ASCIISTRING\">SIGNATURE</SECURITY-METHOD>\n"
              << "              <FW-SIGNATURE TYPE=\"A_BYTEFIELD\">" << std::string(64, '0') << "</FW-SIGNATURE>\n"
              << "            </SECURITY>\n";
        // The signature holds the block's SHA-256 hex digest. For signature_odd, its last digit is
        // dropped.
        x << "            <SECURITY>\n"
          << "              <SECURITY-METHOD TYPE=\"A_ASCIISTRING\">SIGNATURE</SECURITY-METHOD>\n"
          << "              <FW-SIGNATURE TYPE=\"A_BYTEFIELD\">"
          << (b.id == "DB_Block0" && bad == "signature_odd" ? b.sha256.substr(0, b.sha256.size() - 1) : b.sha256)
          << "</FW-SIGNATURE>\n"
          << "            </SECURITY>\n          </SECURITYS>\n        </DATABLOCK>\n";
    };
    // Only FD_Block0's hex is altered. For data_nonhex, the middle digit is replaced by G, keeping
    // the length: a 32-digit text keeps digits 0 to 15, then G, then 17 to 31. data_short drops
    // two digits, that is one byte.
    auto dataText = [&](const std::string& id, const std::string& hex) -> std::string {
        if (id != "FD_Block0") return hex;
        if (bad == "data_nonhex") return hex.substr(0, hex.size() / 2) + "G" + hex.substr(hex.size() / 2 + 1);
        if (bad == "data_odd") return hex + "0";
        if (bad == "data_short") return hex.substr(0, hex.size() - 2);
        if (bad == "data_empty") return "";
        if (bad == "data_entity") return "&e9;";
        return hex;
    };
    // Intern data writes the hex in DATA. Extern data names its file in DATAFILE, which
    // datafile_entity and datafile_stamp can replace on FD_Block1 only.
    auto flashdata = [&](const char* id, bool intern, const std::string& payload) {
        x << "        <FLASHDATA ID=\"" << id << "\" xsi:type=\"" << (intern ? "INTERN-FLASHDATA" : "EXTERN-FLASHDATA") << "\">\n"
          << "          <SHORT-NAME>" << id << "</SHORT-NAME>\n"
          << "          <DATAFORMAT SELECTION=\"BINARY\"/>\n"
          << "          <ENCRYPT-COMPRESS-METHOD TYPE=\"A_BYTEFIELD\">00</ENCRYPT-COMPRESS-METHOD>\n";
        if (intern && form == "data_spaces") x << "          <DATA>\n            " << dataText(id, payload) << "\n          </DATA>\n";
        else if (intern) x << "          <DATA>" << dataText(id, payload) << "</DATA>\n";
        else x << "          <DATAFILE LATEBOUND-DATAFILE=\"false\">"
               << (bad == "datafile_entity" && std::string(id) == "FD_Block1" ? std::string("&e9;")
                   : bad == "datafile_stamp" && std::string(id) == "FD_Block1" ? std::string(".unpacked-from")
                                                                              : xmlEscape(payload))
               << "</DATAFILE>\n";
        x << "        </FLASHDATA>\n";
    };

    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // e0 holds literal text and each of e1 to e9 holds ten references to the level below. The
    // corruptions then reference e9 in DATA, in an attribute or in DATAFILE.
    if (bad == "data_entity" || bad == "attribute_entity" || bad == "datafile_entity") {
        // Ten levels of ten references: 10^10 copies of the innermost text.
        x << "<!DOCTYPE ODX [\n  <!ENTITY e0 \"00112233445566778899\">\n";
        for (int level = 1; level <= 9; ++level) {
            x << "  <!ENTITY e" << level << " \"";
            for (int k = 0; k < 10; ++k) x << "&e" << level - 1 << ";";
            x << "\">\n";
        }
        x << "]>\n";
    }
    // attribute_entity places the e9 reference in a DESC attribute on ECU-MEM.
    x << "<ODX MODEL-VERSION=\"2.0.1\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      << "  <FLASH ID=\"" << base << "\">\n    <SHORT-NAME>" << base << "</SHORT-NAME>\n"
      << "    <ECU-MEMS>\n  <ECU-MEM" << (bad == "attribute_entity" ? " DESC=\"&e9;\"" : "") << " ID=\"" << emId << "\">\n    <SHORT-NAME>" << emId << "</SHORT-NAME>\n    <MEM>\n"
      << "      <SESSIONS>\n        <SESSION ID=\"" << sessionId << "\">\n"
      << "          <SHORT-NAME>SES_Programming</SHORT-NAME>\n          <EXPECTED-IDENTS>\n";
    // The part number is written untrimmed, as given in the options.
    expected("EI_VWSparePartNumbe", {o.partNumber});
    expected("EI_VWAppliSoftwVersiNumbe", accepted);
    expected("EI_VWECUHardwNumbe", {o.hardwareNumber});
    expected("EI_VWECUHardwVersiNumbe", {o.hardwareVersion});
    x << "          </EXPECTED-IDENTS>\n          <SECURITYS>\n"
      << "            <SECURITY>\n              <SECURITY-METHOD TYPE=\"A_ASCIISTRING\">SA2</SECURITY-METHOD>\n"
      << "              <FW-SIGNATURE TYPE=\"A_BYTEFIELD\">" << (bad == "sa2_nonhex" ? "X" + toHex(sa2) : toHex(sa2)) << "</FW-SIGNATURE>\n            </SECURITY>\n"
      << "            <SECURITY>\n              <SECURITY-METHOD TYPE=\"A_ASCIISTRING\">ALFID</SECURITY-METHOD>\n"
      << "              <FW-SIGNATURE TYPE=\"A_BYTEFIELD\">" << alfidText << "</FW-SIGNATURE>\n            </SECURITY>\n"
      << "          </SECURITYS>\n          <DATABLOCK-REFS>\n"
      << "            <DATABLOCK-REF ID-REF=\"DB_Driver\"/>\n"
      << "            <DATABLOCK-REF ID-REF=\"DB_Block0\"/>\n"
      << "            <DATABLOCK-REF ID-REF=\"DB_Block1\"/>\n          </DATABLOCK-REFS>\n"
      << "          <SDGS>\n            <SDG>\n";
    if (form == "sd_nested") x << "              <SDG-CAPTION ID=\"SDGC_Programming\"><SHORT-NAME>Programming</SHORT-NAME></SDG-CAPTION>\n"
                               << "              <SDG>\n";
    x << "              <SD SI=\"ECU-MEM-SPEC-VERSION\">3.0.0</SD>\n"
      << "              <SD SI=\"VW80126-VERSION\">" << xmlEscape(o.vw80126Version) << "</SD>\n"
      << "              <SD SI=\"Update-Execution\">Completely</SD>\n";
    // This adds a second Update-Execution after the first, with a conflicting value.
    if (bad == "update_twice") x << "              <SD SI=\"Update-Execution\">None</SD>\n";
    if (form == "sd_nested") x << "              </SDG>\n";
    x << "            </SDG>\n          </SDGS>\n        </SESSION>\n      </SESSIONS>\n      <DATABLOCKS>\n";
    // The flashdata IDs passed here must match the FLASHDATA IDs written below.
    datablock(result.blocks[0], "DRIVER", "FD_Driver", -1);
    datablock(result.blocks[1], "FLASH_DATA", "FD_Block0", 0);
    datablock(result.blocks[2], "FLASH_DATA", "FD_Block1", 1);
    x << "      </DATABLOCKS>\n      <FLASHDATAS>\n";
    flashdata("FD_Driver", true, hexDrv);
    flashdata("FD_Block0", true, hex0);
    // file_outside only changes the name in the reference; the zip entry keeps dataName.
    flashdata("FD_Block1", false, bad == "file_outside" ? "../" + dataName : dataName);
    x << "      </FLASHDATAS>\n    </MEM>\n  </ECU-MEM>\n    </ECU-MEMS>\n"
      << "    <ECU-MEM-CONNECTORS>\n      <ECU-MEM-CONNECTOR ID=\"EMC_" << pn << "\">\n"
      << "        <SHORT-NAME>EMC_" << pn << "</SHORT-NAME>\n"
      << "        <SESSION-DESCS>\n          <SESSION-DESC DIRECTION=\"DOWNLOAD\">\n"
      << "            <SHORT-NAME>SD_Download</SHORT-NAME>\n"
      << "            <SESSION-SNREF SHORT-NAME=\"SES_Programming\"/>\n"
      << "          </SESSION-DESC>\n        </SESSION-DESCS>\n        <IDENT-DESCS>\n";
    // Each IDENT-DESC links the OWN-IDENT OI_..._Block<i> to the layer's response parameter
    // Param_..._Block<i> with the same index.
    for (int i = 0; i < 2; ++i)
        x << "          <IDENT-DESC>\n"
          << "            <DIAG-COMM-SNREF SHORT-NAME=\"DiagnServi_ReadDataByIdentVWLogicSoftwBlockVersi\"/>\n"
          << "            <IDENT-IF-SNREF SHORT-NAME=\"OI_VWLogicSoftwBlockVersi_Block" << i << "\"/>\n"
          << "            <OUT-PARAM-IF-SNREF SHORT-NAME=\"Param_VWLogicSoftwBlockVersi_Block" << i << "\"/>\n"
          << "          </IDENT-DESC>\n";
    // DOCREF and ID-REF match the layer's container ID and ECU-VARIANT ID.
    x << "        </IDENT-DESCS>\n        <ECU-MEM-REF ID-REF=\"" << emId << "\"/>\n"
      << "        <LAYER-REFS>\n          <LAYER-REF DOCREF=\"EV_" << pn << "\" DOCTYPE=\"CONTAINER\" ID-REF=\"EV_" << pn
      << "_001\"/>\n        </LAYER-REFS>\n      </ECU-MEM-CONNECTOR>\n    </ECU-MEM-CONNECTORS>\n"
      << "  </FLASH>\n</ODX>\n";

    // The diagnostic layer: byte positions of the block versions in the 0xF1AB answer. A
    // complete layer as general ODX tools read it: the constant parameters carry their coded
    // value and coded type, the block versions refer to a data object property.
    std::ostringstream l;
    // Writes a constant response parameter with its byte position, coded value and bit length.
    auto codedConst = [&](const char* name, int bytePos, unsigned value, int bits) {
        l << "              <PARAM xsi:type=\"CODED-CONST\">\n                <SHORT-NAME>" << name << "</SHORT-NAME>\n"
          << "                <BYTE-POSITION>" << bytePos << "</BYTE-POSITION>\n"
          << "                <CODED-VALUE>" << value << "</CODED-VALUE>\n"
          << "                <DIAG-CODED-TYPE xsi:type=\"STANDARD-LENGTH-TYPE\" BASE-DATA-TYPE=\"A_UINT32\">\n"
          << "                  <BIT-LENGTH>" << bits << "</BIT-LENGTH>\n                </DIAG-CODED-TYPE>\n"
          << "              </PARAM>\n";
    };
    l << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<ODX MODEL-VERSION=\"2.0.1\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      << "  <DIAG-LAYER-CONTAINER ID=\"EV_" << pn << "\">\n    <SHORT-NAME>EV_" << pn << "</SHORT-NAME>\n"
      << "    <ECU-VARIANTS>\n      <ECU-VARIANT ID=\"EV_" << pn << "_001\">\n"
      << "        <SHORT-NAME>EV_" << pn << "_001</SHORT-NAME>\n"
      << "        <DIAG-DATA-DICTIONARY-SPEC>\n          <DATA-OBJECT-PROPS>\n"
      << "            <DATA-OBJECT-PROP ID=\"DOP_VWLogicSoftwBlockVersi\">\n"
      << "              <SHORT-NAME>DOP_VWLogicSoftwBlockVersi</SHORT-NAME>\n"
      << "              <COMPU-METHOD>\n                <CATEGORY>IDENTICAL</CATEGORY>\n              </COMPU-METHOD>\n"
      << "              <DIAG-CODED-TYPE xsi:type=\"STANDARD-LENGTH-TYPE\" BASE-DATA-TYPE=\"A_ASCIISTRING\">\n"
      << "                <BIT-LENGTH>32</BIT-LENGTH>\n              </DIAG-CODED-TYPE>\n"
      << "              <PHYSICAL-TYPE BASE-DATA-TYPE=\"A_UNICODE2STRING\"/>\n"
      << "            </DATA-OBJECT-PROP>\n          </DATA-OBJECT-PROPS>\n        </DIAG-DATA-DICTIONARY-SPEC>\n"
      << "        <DIAG-COMMS>\n"
      << "          <DIAG-SERVICE ID=\"DiagnServi_ReadDataByIdentVWLogicSoftwBlockVersi\">\n"
      << "            <SHORT-NAME>DiagnServi_ReadDataByIdentVWLogicSoftwBlockVersi</SHORT-NAME>\n"
      << "            <POS-RESPONSE-REFS>\n"
      << "              <POS-RESPONSE-REF ID-REF=\"PR_ReadDataByIdentVWLogicSoftwBlockVersi\"/>\n"
      << "            </POS-RESPONSE-REFS>\n          </DIAG-SERVICE>\n        </DIAG-COMMS>\n"
      << "        <POS-RESPONSES>\n          <POS-RESPONSE ID=\"PR_ReadDataByIdentVWLogicSoftwBlockVersi\">\n"
      << "            <SHORT-NAME>PR_ReadDataByIdentVWLogicSoftwBlockVersi</SHORT-NAME>\n            <PARAMS>\n";
    // The positive response begins with 0x62 at byte 0, followed by the 16-bit identifier 0xF1AB
    // at bytes 1 and 2.
    codedConst("Param_RespoServiId", 0, 0x62, 8);
    codedConst("Param_DataIdentifier", 1, 0xF1AB, 16);
    // The block versions sit at bytes 3 and 7. Each is 32 bits, four ASCII characters, which
    // matches the four-character check on blockVersions.
    for (int i = 0; i < 2; ++i)
        l << "              <PARAM xsi:type=\"VALUE\">\n"
          << "                <SHORT-NAME>Param_VWLogicSoftwBlockVersi_Block" << i << "</SHORT-NAME>\n"
          << "                <BYTE-POSITION>" << (3 + 4 * i) << "</BYTE-POSITION>\n"
          << "                <DOP-REF ID-REF=\"DOP_VWLogicSoftwBlockVersi\"/>\n              </PARAM>\n";
    l << "            </PARAMS>\n          </POS-RESPONSE>\n        </POS-RESPONSES>\n"
      << "      </ECU-VARIANT>\n    </ECU-VARIANTS>\n  </DIAG-LAYER-CONTAINER>\n</ODX>\n";

    std::ostringstream idx;
    // The catalog lists every file that goes into the package as its own ABLOCK.
    idx << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CATALOG F-DTD-VERSION=\"ODX-2.0.1\">\n"
        << "  <SHORT-NAME>" << base << "</SHORT-NAME>\n  <ABLOCKS>\n"
        << "    <ABLOCK><SHORT-NAME>" << odxName << "</SHORT-NAME><FILES><FILE>" << odxName << "</FILE></FILES></ABLOCK>\n"
        << "    <ABLOCK><SHORT-NAME>" << dataName << "</SHORT-NAME><FILES><FILE>" << dataName << "</FILE></FILES></ABLOCK>\n"
        << "    <ABLOCK><SHORT-NAME>" << layerName << "</SHORT-NAME><FILES><FILE>" << layerName << "</FILE></FILES></ABLOCK>\n";
    if (!otherLayerName.empty())
        idx << "    <ABLOCK><SHORT-NAME>" << otherLayerName << "</SHORT-NAME><FILES><FILE>" << otherLayerName
            << "</FILE></FILES></ABLOCK>\n";
    idx << "  </ABLOCKS>\n</CATALOG>\n";

    // Binary mode writes the text exactly, without newline translation.
    auto writeText = [&](const std::string& name, const std::string& text) {
        std::ofstream f(staging.path / name, std::ios::binary);
        f << text;
        if (!f.flush()) throw std::runtime_error("cannot write " + (staging.path / name).string());
    };
    writeText(odxName, x.str());
    writeText(layerName, l.str());
    if (!otherLayerName.empty()) {
        // Copies the layer but moves the block versions from bytes 3 and 7 to 43 and 47. The "<"
        // in the search text keeps "3" from matching a longer number such as 30.
        std::string other = l.str();
        for (int i = 0; i < 2; ++i) {
            const std::string pos = "<BYTE-POSITION>" + std::to_string(3 + 4 * i) + "<";
            other.replace(other.find(pos), pos.size(), "<BYTE-POSITION>" + std::to_string(43 + 4 * i) + "<");
        }
        writeText(otherLayerName, other);
    }
    writeText("index.xml", idx.str());

    // The PDX is named by the stem, without the FL_ prefix. Removing it first means a failed run
    // leaves no old package behind; the error is ignored when no file exists.
    const fs::path pdx = fs::path(o.outDir) / (stem + ".pdx");
    std::error_code ec;
    fs::remove(pdx, ec);
    int err = 0;
    zip_t* z = zip_open(pdx.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("cannot create " + pdx.string());
    // On any exception the archive is discarded unwritten, so no partial PDX is left.
    try {
        addFileToZip(z, staging.path / "index.xml", "index.xml", false);
        addFileToZip(z, staging.path / odxName, odxName, false);
        addFileToZip(z, staging.path / layerName, layerName, false);
        if (!otherLayerName.empty()) addFileToZip(z, staging.path / otherLayerName, otherLayerName, false);
        if (bad == "file_folder") {
            if (zip_dir_add(z, dataName.c_str(), 0) < 0) throw std::runtime_error(std::string("zip: ") + zip_strerror(z));
        } else if (bad != "file_missing") {
            addFileToZip(z, staging.path / dataName, dataName, true);
        }
        if (bad == "dup_entry") {
            // Added under a name of the same length and renamed in place once written.
            std::ofstream(staging.path / "other.bin", std::ios::binary) << std::string(o.externSize, '\x5A');
            addFileToZip(z, staging.path / "other.bin", dupName(dataName), true);
        }
        if (form == "attachment") {
            // A small zip of its own, stored: its end record lands in the PDX's last 64 KiB.
            const fs::path inner = staging.path / "attachment.zip";
            int innerErr = 0;
            zip_t* a = zip_open(inner.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &innerErr);
            if (a == nullptr) throw std::runtime_error("cannot create " + inner.string());
            // The readme is staged first, because addFileToZip reads it from disk.
            writeText("readme.txt", "attached documentation\n");
            addFileToZip(a, staging.path / "readme.txt", "readme.txt", false);
            // The inner archive must be closed, and thus written, before the outer archive reads
            // it at its own close.
            if (zip_close(a) != 0) {
                zip_discard(a);
                throw std::runtime_error("cannot write " + inner.string());
            }
            addFileToZip(z, inner, "attachment.zip", true);
        }
    } catch (...) {
        zip_discard(z);
        throw;
    }
    if (zip_close(z) != 0) {
        // The message is copied before discarding, since zip_discard frees z.
        std::string why = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("cannot write " + pdx.string() + ": " + why);
    }
    result.pdxPath = pdx.string();
    // Both patches edit the finished file on disk, so they must run after zip_close.
    if (bad == "zip_crc") flipEntryByte(pdx, dataName);
    if (bad == "dup_entry") renameEntry(pdx, dupName(dataName), dataName);

    char ram[64];
    // For example, driver address 0x20000000 and size 0x800 give "0x20000000:0x800".
    snprintf(ram, sizeof ram, "0x%08X:0x%X", o.driverAddress, o.driverSize);
    result.simulatorOptions = "--sa2_program " + toHex(sa2) + " --ram_region " + ram;
    return result;
}

}  // namespace pkggen
}  // namespace ecusim
