// The flasher's only user of libzip (see zip_reader.h).
#include "odx/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <fstream>

namespace {
zip_t* za(void* p) { return static_cast<zip_t*>(p); }
zip_file_t* zf(void* p) { return static_cast<zip_file_t*>(p); }

uint64_t u64At(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

// True when the directory announced at offset holds nothing or begins with the signature of a
// central directory entry.
bool boStartsDirectory(std::ifstream& in, uint64_t offset, uint64_t size) {
    if (size == 0) return true;
    char magic[4] = {};
    const bool ok = size >= 4 && in.seekg(static_cast<std::streamoff>(offset)) && in.read(magic, 4) &&
                    std::string(magic, 4) == std::string("PK\x01\x02", 4);
    in.clear();
    return ok;
}

// The central directories that the archive's end records announce, checked before the library
// sees them. The library tries every end record it finds in the archive's last 64 KiB and, for
// each that points inside the archive, sets up a record for every entry it claims before reading
// any, and compares the directories it finds with each other: a few hostile bytes could make it
// allocate and clear megabytes per candidate (gigabytes with a zip64 record) and take time that
// grows with the square of their number. An archive has one end record of its own: one whose
// directory lies inside the archive before it and begins with a directory entry (or is empty).
// A zip stored inside the archive as an attachment brings its own end record, whose offsets
// count from the attachment's start and so do not lead to a directory entry of the archive;
// it is not counted. An archive with several end records of its own is ambiguous (readers may
// disagree on its contents) and is refused, as is a directory that claims more entries than
// its size can hold (each entry takes at least 46 bytes).
bool boDirectoriesFit(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return true;  // the library reports it
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    const uint64_t tailSize = std::min<uint64_t>(size, 22 + 0xFFFF);  // end record and longest comment
    const uint64_t tailStart = size - tailSize;
    std::string tail(static_cast<size_t>(tailSize), '\0');
    in.seekg(static_cast<std::streamoff>(tailStart));
    if (tailSize < 22 || !in.read(&tail[0], static_cast<std::streamsize>(tailSize))) return true;
    const std::string endMagic("PK\x05\x06", 4), locatorMagic("PK\x06\x07", 4), end64Magic("PK\x06\x06", 4);
    int directories = 0;
    for (size_t at = tail.find(endMagic); at != std::string::npos && at + 22 <= tail.size();
         at = tail.find(endMagic, at + 1)) {
        if (u64At(tail, at + 8, 2) != u64At(tail, at + 10, 2)) continue;  // the library stops there
        uint64_t entries = u64At(tail, at + 10, 2);
        uint64_t dirSize = u64At(tail, at + 12, 4);
        uint64_t dirOffset = u64At(tail, at + 16, 4);
        uint64_t position = tailStart + at;
        if (at >= 20 && tail.compare(at - 20, 4, locatorMagic) == 0) {
            const uint64_t record = u64At(tail, at - 20 + 8, 8);
            std::string r(56, '\0');
            if (size >= 56 && record <= size - 56 && in.seekg(static_cast<std::streamoff>(record)) &&
                in.read(&r[0], 56) && r.compare(0, 4, end64Magic) == 0) {
                entries = u64At(r, 32, 8);
                dirSize = u64At(r, 40, 8);
                dirOffset = u64At(r, 48, 8);
                position = record;
            }
            in.clear();
        }
        if (dirOffset > position || dirSize > position - dirOffset) continue;  // not inside: refused there
        if (entries > dirSize / 46) {
            if (error)
                *error = "its directory claims " + std::to_string(entries) + " entries in " + std::to_string(dirSize) +
                         " bytes";
            return false;
        }
        if (!boStartsDirectory(in, dirOffset, dirSize)) continue;
        if (++directories > 1) {
            if (error) *error = "it has more than one end record";
            return false;
        }
    }
    return true;
}
}  // namespace

ZIP_Reader::~ZIP_Reader() {
    boCloseEntry();
    if (archive_ != nullptr) zip_discard(za(archive_));
}

bool ZIP_Reader::boOpen(const std::string& path, std::string* error) {
    if (!boDirectoriesFit(path, error)) return false;
    int err = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (archive_ != nullptr) return true;
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    if (error) *error = zip_error_strerror(&e);
    zip_error_fini(&e);
    return false;
}

uint64_t ZIP_Reader::u64Count() const {
    if (archive_ == nullptr) return 0;
    const zip_int64_t n = zip_get_num_entries(za(archive_), 0);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

bool ZIP_Reader::boStat(uint64_t index, ZIP_tstEntry* entry) {
    zip_stat_t sb;
    zip_stat_init(&sb);
    if (archive_ == nullptr || zip_stat_index(za(archive_), index, 0, &sb) != 0 || !(sb.valid & ZIP_STAT_NAME) ||
        sb.name == nullptr) {
        return false;
    }
    entry->name = sb.name;
    entry->hasSize = (sb.valid & ZIP_STAT_SIZE) != 0;
    entry->size = entry->hasSize ? static_cast<uint64_t>(sb.size) : 0;
    entry->hasCrc = (sb.valid & ZIP_STAT_CRC) != 0;
    entry->crc = entry->hasCrc ? static_cast<uint32_t>(sb.crc) : 0;
    return true;
}

bool ZIP_Reader::boOpenEntry(uint64_t index) {
    boCloseEntry();
    if (archive_ == nullptr) return false;
    entry_ = zip_fopen_index(za(archive_), index, 0);
    return entry_ != nullptr;
}

int64_t ZIP_Reader::i64Read(void* buffer, uint64_t len) {
    if (entry_ == nullptr) return -1;
    const zip_int64_t n = zip_fread(zf(entry_), buffer, len);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

bool ZIP_Reader::boCloseEntry() {
    if (entry_ == nullptr) return true;
    const int rc = zip_fclose(zf(entry_));
    entry_ = nullptr;
    return rc == 0;
}

bool ZIP_Reader::boClose() {
    boCloseEntry();
    if (archive_ == nullptr) return true;
    const int rc = zip_close(za(archive_));
    if (rc != 0) zip_discard(za(archive_));
    archive_ = nullptr;
    return rc == 0;
}
