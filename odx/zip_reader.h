// Reading zip archives. Every libzip call of the flasher lives in zip_reader.cpp; this
// interface carries only fixed-width integers and strings, so that unit can be compiled with
// the same time and offset types as the installed libzip.
#pragma once

#include <cstdint>
#include <string>

struct ZIP_tstEntry {
    std::string name;
    uint64_t size = 0;  // uncompressed size from the archive's directory
    uint32_t crc = 0;   // CRC-32 of the uncompressed data
    bool hasSize = false;
    bool hasCrc = false;
};

class ZIP_Reader {
public:
    ZIP_Reader() = default;
    ~ZIP_Reader();
    ZIP_Reader(const ZIP_Reader&) = delete;
    ZIP_Reader& operator=(const ZIP_Reader&) = delete;

    // Opens the archive read-only; on failure *error holds the library's message.
    bool boOpen(const std::string& path, std::string* error);
    // Number of entries (0 when not open).
    uint64_t u64Count() const;
    bool boStat(uint64_t index, ZIP_tstEntry* entry);
    // Opens one entry for reading; one entry at a time.
    bool boOpenEntry(uint64_t index);
    // Reads up to len bytes of the open entry: the count, 0 at its end, -1 on a read error
    // (including a CRC mismatch the library detects).
    int64_t i64Read(void* buffer, uint64_t len);
    // Closes the open entry; false when the library reports an error for it.
    bool boCloseEntry();
    // Closes the archive; false on error.
    bool boClose();

private:
    void* archive_ = nullptr;
    void* entry_ = nullptr;
};
