/*
 * Streams a run's events as JSON lines to a file or to a descriptor given as "fd:N". open chooses
 * and checks the target, and begin subscribes handlers on the event bus and emits a first
 * "connect" phase. Each handler builds a JSON object under the mutex and passes one line to emit,
 * which queues it in pending and writes as much as the target takes without blocking on
 * non-regular targets. ending unsubscribes, waits a bounded time for the reader, drops queued
 * lines not yet begun if needed, and adds a last "ending" line with the drop counts. The expected
 * order is open, begin, then ending; the destructor unsubscribes and closes only a descriptor it
 * opened.
 */
#include "flasher/event_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "events/event_bus.h"
#include "flasher/run_record.h"
#include "logging/output_path.h"
#include "uds/uds_events.h"

namespace station {

namespace {

using Json = nlohmann::ordered_json;

// Progress lines closer than 0.1 s to the previous one are skipped.
constexpr double kProgressInterval = 0.1;  // at most ten progress events a second

// A line of JSON; text that is not UTF-8 (a file name, an ECU's bytes in a log line) is
// replaced rather than refused.
std::string Line(const Json& j) {
    // dump(-1) gives one compact line. Non-ASCII text stays as UTF-8, and invalid byte sequences
    // are replaced by U+FFFD instead of throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// "fd:N" with N a decimal number: N, else -1.
int DescriptorOf(const std::string& target) {
    // Accepts 1 to 9 digits after the prefix, so strtol cannot overflow: "fd:3" gives 3, while
    // "fd:" and "fd:3x" give -1.
    if (target.rfind("fd:", 0) != 0 || target.size() == 3 || target.size() > 12) return -1;
    for (size_t i = 3; i < target.size(); ++i)
        if (target[i] < '0' || target[i] > '9') return -1;
    const long n = std::strtol(target.c_str() + 3, nullptr, 10);
    return n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : -1;
}

}  // namespace

EventStream::~EventStream() {
    if (token != -1) eventBus.unlistenAll(token);
    // A descriptor borrowed through "fd:N" is left open for its owner.
    if (ownFd && fd >= 0) ::close(fd);
}

bool EventStream::open(const std::string& target, std::string* error, bool* refused) {
    *refused = false;
    if (target.rfind("fd:", 0) == 0) {
        const int n = DescriptorOf(target);
        // F_GETFL fails on a descriptor that is not open, and a read-only one cannot carry the
        // stream, so both are refused.
        const int mode = n < 0 ? -1 : fcntl(n, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) {
            *error = "\"" + target + "\" is no descriptor open for writing";
            *refused = true;
            return false;
        }
        fd = n;
        ownFd = false;
    } else {
        *error = output_path::Problem(target);
        if (!error->empty()) {
            *refused = true;
            return false;
        }
        // O_TRUNC replaces an older file's content, and O_NOCTTY keeps a terminal from becoming
        // the controlling one.
        fd = output_path::OpenRegular(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644, error);
        if (fd < 0) {
            // What appeared at the path meanwhile is no file: refused as at the check.
            *refused = *error == "it exists and is not a regular file";
            return false;
        }
        ownFd = true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    regular = S_ISREG(st.st_mode);
    isPipe = S_ISFIFO(st.st_mode);
    // A path the stream opened itself must be a regular file; a borrowed descriptor may also be a
    // pipe, socket or terminal.
    if (ownFd && !regular) {
        *error = "it is not a regular file";
        *refused = true;
        ::close(fd);
        fd = -1;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (regular) {
        // Regular files stay blocking so that each write completes, and EAGAIN handling is never
        // needed for them.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    } else {
        // A reader that does not keep up must never hold the run.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    // Every "t" field counts seconds from this moment.
    startTime = std::chrono::steady_clock::now();
    return true;
}

double EventStream::now() const {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    // Rounds to milliseconds: 1.23456 s gives 1.235.
    return std::round(t * 1000.0) / 1000.0;
}

void EventStream::begin() {
    // The token is kept so that ending and the destructor can remove all of these listeners at
    // once.
    token = eventBus.newToken();
    observe<PhaseEntered>(token, [this](const PhaseEntered& e) { onPhase(e); });
    observe<FileChosen>(token, [this](const FileChosen& e) { onFileChosen(e); });
    observe<DownloadBegun>(token, [this](const DownloadBegun& e) { onDownloadBegun(e); });
    observe<UdsTransferDataAccepted>(token, [this](const UdsTransferDataAccepted& e) { onDataAccepted(e.bytes); });
    observe<DownloadEnded>(token, [this](const DownloadEnded& e) { onDownloadEnded(e); });
    onPhase(PhaseEntered{"connect", -1});
}

size_t EventStream::pipeRoom() const {
    // Only pipes are measured; for other targets, write and EAGAIN set the pace.
    if (!isPipe) return std::numeric_limits<size_t>::max();
    const int size = fcntl(fd, F_GETPIPE_SZ);
    int queued = 0;
    // If the pipe size or the queued byte count cannot be read, the room counts as unlimited.
    if (size <= 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return std::numeric_limits<size_t>::max();
    // Pipe size 65536 with 65000 bytes queued leaves 536.
    return queued >= size ? 0 : static_cast<size_t>(size - queued);
}

void EventStream::flush(bool endingNow) {
    while (!pending.empty() && !broken) {
        size_t room = pipeRoom();
        // Outside the ending, kEndingReserve bytes of pipe room are held back so that the final
        // line can still fit.
        if (!endingNow) room = room > kEndingReserve ? room - kEndingReserve : 0;
        const size_t n = std::min(pending.size(), room);
        // With no room, the data stays in pending for the next emit or for ending.
        if (n == 0) return;
        const ssize_t written = ::write(fd, pending.data(), n);
        if (written > 0) {
            // A partial write drops only the written prefix, and the loop continues with the rest.
            pending.erase(0, static_cast<size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A zero-byte write or any other error marks the stream broken for good, and every later
        // emit is silently ignored.
        broken = true;
        std::fprintf(stderr, "kestrum_flasher: the events stream cannot be written: %s\n",
                     written < 0 ? std::strerror(errno) : "nothing written");
        std::fflush(stderr);
    }
}

void EventStream::emit(const std::string& line, Kind kind) {
    if (fd < 0 || broken || ended) return;
    if (kind == Kind::Progress) {
        // The reader is behind: progress is of no use late.
        if (!pending.empty() || (isPipe && pipeRoom() < kEndingReserve + line.size())) {
            ++droppedProgress;
            return;
        }
    } else if (pending.size() + line.size() > kMaxPending) {
        ++dropped;
        return;
    }
    pending += line;
    flush(false);
}

void EventStream::onPhase(const PhaseEntered& e) {
    if (e.name == nullptr) return;
    // The mutex serialises the handlers with errorLine and ending over pending, the counters and
    // the file descriptor.
    std::lock_guard<std::mutex> guard(lock);
    Json j;
    j["event"] = "phase";
    j["t"] = now();
    j["phase"] = e.name;
    j["block"] = e.block;
    j["text"] = phaseText(e.name, e.block);
    emit(Line(j), Kind::Event);
}

void EventStream::onFileChosen(const FileChosen& e) {
    std::lock_guard<std::mutex> guard(lock);
    Json j;
    j["event"] = "file_chosen";
    j["t"] = now();
    j["odx_file"] = e.odxFile;
    j["package"] = e.package;
    j["software_version"] = e.softwareVersion;
    Json blocks = Json::array();
    for (const BlockChoice& b : e.blocks) {
        Json one;
        one["block"] = b.block;
        one["decision"] = b.decision;
        one["file_version"] = b.fileVersion;
        one["ecu_version"] = b.ecuVersion;
        blocks.push_back(one);
    }
    j["blocks"] = blocks;
    emit(Line(j), Kind::Event);
}

void EventStream::onDownloadBegun(const DownloadBegun& e) {
    std::lock_guard<std::mutex> guard(lock);
    // Each block restarts the byte count that progress and download_ended report.
    block = e.block;
    done = 0;
    total = e.bytes;
    transferring = true;
}

void EventStream::onDataAccepted(uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    // Data accepted outside a begun download is not counted.
    if (!transferring) return;
    done += bytes;
    const double t = now();
    // The first progress line is always written. After one at t=1.00, a call at 1.05 is skipped
    // and one at 1.12 is written, while done keeps counting either way.
    if (lastProgress >= 0 && t - lastProgress < kProgressInterval) return;
    lastProgress = t;
    Json j;
    j["event"] = "progress";
    j["t"] = t;
    j["block"] = block;
    j["bytes"] = done;
    j["total"] = total;
    emit(Line(j), Kind::Progress);
}

void EventStream::onDownloadEnded(const DownloadEnded& e) {
    std::lock_guard<std::mutex> guard(lock);
    // At most one download_ended follows each DownloadBegun.
    if (!transferring) return;
    transferring = false;
    Json j;
    j["event"] = "download_ended";
    j["t"] = now();
    j["block"] = e.block;
    j["accepted"] = e.accepted;
    j["bytes"] = done;
    j["total"] = total;
    emit(Line(j), Kind::Event);
}

void EventStream::errorLine(const char* line) {
    if (line == nullptr) return;
    std::lock_guard<std::mutex> guard(lock);
    Json j;
    j["event"] = "error";
    j["t"] = now();
    j["line"] = line;
    emit(Line(j), Kind::Event);
}

void EventStream::ending(int exitStatus, const char* resultText, int maxWaitMs) {
    // Removing the listeners first means no handler queues lines after the ending line.
    if (token != -1) eventBus.unlistenAll(token);
    std::lock_guard<std::mutex> guard(lock);
    token = -1;
    // Only the first call writes an ending.
    if (fd < 0 || ended) return;
    ended = true;
    // A negative wait counts as 0, so there is only one flush attempt and no waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(maxWaitMs, 0));
    // Waits for the reader while it takes something; true when all is written.
    auto drain = [&](bool patient) {
        for (;;) {
            const size_t before = pending.size();
            flush(true);
            if (pending.empty() || broken) return pending.empty();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            // The impatient pass gives up once a round moves nothing and the descriptor is not
            // writable. The patient pass keeps trying until the deadline.
            if (!patient && pending.size() == before && (p.revents & POLLOUT) == 0) return false;
        }
    };
    if (!drain(false) && !broken) {
        // The reader does not read: the lines not begun yet give way to the ending (a line
        // begun is finished, so the stream stays whole lines).
        const size_t firstEnd = pending.find('\n');
        // With "ab\ncd\nef\n" pending, "ab\n" is kept because its beginning may already be
        // written, and dropped grows by 2.
        const std::string rest = firstEnd == std::string::npos ? pending : pending.substr(0, firstEnd + 1);
        dropped += static_cast<uint64_t>(std::count(pending.begin(), pending.end(), '\n') -
                                         std::count(rest.begin(), rest.end(), '\n'));
        pending = rest;
    }
    Json j;
    j["event"] = "ending";
    j["t"] = now();
    j["exit_code"] = exitStatus;
    j["result"] = resultText != nullptr ? resultText : "";
    j["dropped_progress"] = droppedProgress;
    j["dropped"] = dropped;
    // The ending line is always appended last, and then the patient pass drains until the deadline
    // or until all is written.
    pending += Line(j);
    drain(true);
}

}  // namespace station
