// The flasher's only user of libzip (see zip_reader.h).
#include "odx/zip_reader.h"

#include <zip.h>

namespace {
zip_t* za(void* p) { return static_cast<zip_t*>(p); }
zip_file_t* zf(void* p) { return static_cast<zip_file_t*>(p); }
}  // namespace

ZIP_Reader::~ZIP_Reader() {
    boCloseEntry();
    if (archive_ != nullptr) zip_discard(za(archive_));
}

bool ZIP_Reader::boOpen(const std::string& path, std::string* error) {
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
