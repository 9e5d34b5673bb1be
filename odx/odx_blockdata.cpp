// Reading a download's bytes chunk by chunk, from memory or from the package's data file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/log.h"
#include "odx/odx_flashcmd.h"

// The texts of a data file that cannot be used are those the download has always logged
// when it reaches the file (station scripts look for them), hence their UDS tag.
void ODX_vLogDataFileUnopenable(const char* file) { LOG_vError("UDS: Can't open file %s", file); }

// Both sizes in full, so a file of 4 GiB and more is not logged with a cut size.
void ODX_vLogDataFileSize(const char* file, unsigned long long actual, unsigned long long requested) {
    LOG_vError("UDS: file %s has size %llu but requested were %llu", file, actual, requested);
}

bool ODX_boOpenBlockData(ODX_tstBlockReader* reader) {
    const ODX_tstBlockData& data = *reader->pstData;
    reader->u32Offset = 0;
    reader->iFd = -1;
    if (data.enKind == ODX_DATA_MEMORY) return data.pu8Bytes != nullptr;
    if (data.enKind != ODX_DATA_FILE || data.pcFile == nullptr) return false;
    const char* file = data.pcFile;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ODX_vLogDataFileUnopenable(file);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG_vError("UDS: Failed to fstat file %s", file);
        close(fd);
        return false;
    }
    // The whole size is compared: a file of 4 GiB and more never passes for a short one.
    if (static_cast<uint64_t>(st.st_size) != data.u32Size) {
        ODX_vLogDataFileSize(file, static_cast<unsigned long long>(st.st_size), data.u32Size);
        close(fd);
        return false;
    }
    reader->iFd = fd;
    return true;
}

bool ODX_boReadBlockData(ODX_tstBlockReader* reader, uint8_t* buffer, uint32_t count) {
    const ODX_tstBlockData& data = *reader->pstData;
    if (count > data.u32Size - reader->u32Offset) return false;
    if (data.enKind == ODX_DATA_MEMORY) {
        std::memcpy(buffer, data.pu8Bytes + reader->u32Offset, count);
        reader->u32Offset += count;
        return true;
    }
    if (reader->iFd < 0) return false;
    uint32_t done = 0;
    while (done < count) {
        const ssize_t r = read(reader->iFd, buffer + done, count - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<uint32_t>(r);
    }
    reader->u32Offset += count;
    return true;
}

void ODX_vCloseBlockData(ODX_tstBlockReader* reader) {
    if (reader->iFd >= 0) close(reader->iFd);
    reader->iFd = -1;
}
