/*
 * Renders a frozen RunFacts as one JSON object and writes it to a file. The small Json writer
 * appends to one string and inserts the separating comma itself, from a flag telling whether the
 * next item is the first in its container or follows a key. reportJson writes the members in a
 * fixed order, using null for empty or unknown values. writeFileAtomically writes the text to a
 * temporary file beside the target, flushes it to disk and renames it over the target, removing
 * the temporary file on every failure.
 */
#include "flasher/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flasher/result.h"

namespace station {

namespace {

// Minimal JSON writer: objects and arrays with commas handled by the caller's order.
class Json {
public:
    std::string out;

    void raw(const std::string& text) { out += text; }
    // fresh is set after the colon so that the value that follows gets no comma.
    void key(const char* name) {
        comma();
        str(name);
        out += ": ";
        fresh = true;
    }
    void open(char c) {
        comma();
        out += c;
        fresh = true;
    }
    // Closing needs no comma before it, and clearing fresh makes the next sibling get one.
    void close(char c) {
        out += c;
        fresh = false;
    }
    void value(const std::string& s) {
        comma();
        str(s);
    }
    void nullableString(const std::string& s) {
        if (s.empty()) {
            null();
        } else {
            value(s);
        }
    }
    void number(double d) {
        comma();
        char buf[64];
        // Three decimals give seconds to the millisecond.
        std::snprintf(buf, sizeof buf, "%.3f", d);
        out += buf;
    }
    void integer(long long i) {
        comma();
        out += std::to_string(i);
    }
    void boolean(bool b) {
        comma();
        out += b ? "true" : "false";
    }
    void null() {
        comma();
        out += "null";
    }
    // A member with its value in one call.
    void text(const char* name, const std::string& s) {
        key(name);
        value(s);
    }
    void textOrNull(const char* name, const std::string& s) {
        key(name);
        nullableString(s);
    }
    void integer(const char* name, long long i) {
        key(name);
        integer(i);
    }
    // A non-negative number, or null when negative (not known).
    void indexOrNull(const char* name, long long i) {
        key(name);
        if (i < 0) {
            null();
        } else {
            integer(i);
        }
    }
    void number(const char* name, double d) {
        key(name);
        number(d);
    }
    void boolean(const char* name, bool b) {
        key(name);
        boolean(b);
    }

private:
    // No comma at the very start or right after an opening or a key: open('{'), key("a"),
    // integer(1), key("b") gives {"a": 1, "b": .
    void comma() {
        if (!fresh && !out.empty()) out += ", ";
        fresh = false;
    }
    void str(const std::string& s) {
        out += '"';
        for (unsigned char c : s) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c >= 0x7F) {
                        // Bytes from an ECU or a file name are not trusted to be UTF-8.
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    bool fresh = true;
};

// Local time with a numeric offset, such as 2024-...T...+0200 style "%z" output.
std::string isoTime(std::time_t t) {
    std::tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tmv);
    return buf;
}

std::string hex(unsigned long long v, int digits) {
    char buf[32];
    // digits is a minimum width, not a limit: hex(0x1A, 4) gives "0x001A", and a wider value
    // prints all its digits.
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, v);
    return buf;
}

// Writes null when the identifications were not read, null for consistent when it is negative, and
// null for blocks when they were not read.
void identifications(Json& j, bool taken, const Identifications& id) {
    if (!taken) {
        j.null();
        return;
    }
    j.open('{');
    j.textOrNull("spare_part_number", id.sparePartNumber);
    j.textOrNull("software_version", id.softwareVersion);
    j.textOrNull("hardware_number", id.hardwareNumber);
    j.textOrNull("hardware_version", id.hardwareVersion);
    j.key("consistent");
    if (id.consistent < 0) {
        j.null();
    } else {
        j.boolean(id.consistent == 1);
    }
    j.key("blocks");
    if (!id.blocksRead) {
        j.null();
    } else {
        j.open('[');
        for (const EcuBlockState& b : id.blocks) {
            j.open('{');
            j.text("version", b.version);
            j.integer("state", b.state);
            j.close('}');
        }
        j.close(']');
    }
    j.close('}');
}

}  // namespace

// Returns null for a status missing from the result table; reportJson then writes "unknown".
const char* resultText(int status) {
    const FLASH_tstResultText* entry = FLASH_pstResultText(status);
    return entry != nullptr ? entry->text : nullptr;
}

const char* signalName(int status) {
    const FLASH_tstResultText* entry = FLASH_pstResultText(status);
    return entry != nullptr ? entry->signal : nullptr;
}

std::string reportJson(const RunFacts& f) {
    Json j;
    j.open('{');
    j.integer("schema_version", kReportSchemaVersion);
    j.text("program", "kestrum_flasher");
    j.text("program_version", f.banner);
    j.text("started", isoTime(f.startWall));
    j.text("ended", isoTime(f.endWall));
    j.number("duration_s", f.seconds);

    const char* text = resultText(f.exitStatus);
    const char* sig = signalName(f.exitStatus);
    j.key("result");
    j.open('{');
    j.integer("code", f.exitStatus);
    j.text("text", text ? text : "unknown");
    // An empty string from textOrNull becomes null, so a non-signal ending gets "signal": null.
    j.textOrNull("signal", sig ? sig : "");
    j.close('}');

    j.key("failure");
    if (f.failedStep.empty()) {
        j.null();
    } else {
        j.open('{');
        j.text("step", f.failedStep);
        j.indexOrNull("block", f.failedBlock);
        // A signal ending gives the reason "ended by" and the signal name; otherwise it is the
        // first error line, or null when there is none.
        j.textOrNull("reason", sig ? std::string("ended by ") + sig : f.firstError);
        j.textOrNull("first_error", f.firstError);
        j.close('}');
    }

    j.text("mode", f.readIdentsOnly ? "read_idents" : "flash");
    j.key("target");
    j.open('{');
    const RunTarget& t = f.target;
    j.text("transport", t.transport);
    if (t.transport == "doip") {
        j.text("ip", t.ip);
        j.integer("port", t.port);
        // DoIP addresses print with at least four hex digits; the CAN IDs below print with at
        // least three.
        j.text("logical_address", hex(t.logicalAddress, 4));
        j.text("tester_address", hex(t.testerAddress, 4));
        j.key("tls");
        j.open('{');
        j.text("mode", t.tlsMode);
        j.boolean("used", t.tlsUsed);
        j.textOrNull("version", t.tlsVersion);
        j.textOrNull("cipher_suite", t.tlsCipherSuite);
        j.textOrNull("peer_subject", t.tlsPeerSubject);
        j.textOrNull("peer_sha256", t.tlsPeerSha256);
        j.textOrNull("failure", t.tlsFailure);
        j.close('}');
    } else {
        j.text("channel", t.channel);
        j.text("request_id", hex(t.requestId, 3));
        j.text("response_id", hex(t.responseId, 3));
        j.boolean("can_fd", t.canFd);
    }
    j.close('}');

    j.key("package");
    j.open('{');
    j.text("datflash_path", f.datflashPath);
    j.textOrNull("archive", f.package);
    j.textOrNull("odx_file", f.odxFile);
    j.textOrNull("software_version", f.fileSoftwareVersion);
    j.close('}');

    j.key("identifications");
    j.open('{');
    j.key("before");
    identifications(j, f.identsBeforeTaken, f.before);
    j.key("after");
    identifications(j, f.identsAfterTaken, f.after);
    j.close('}');

    j.key("blocks");
    j.open('[');
    for (const BlockFacts& b : f.blocks) {
        j.open('{');
        j.indexOrNull("block", b.block);
        j.text("decision", b.decision);
        j.text("result", b.result);
        j.textOrNull("file_version", b.fileVersion);
        j.textOrNull("ecu_version_before", b.ecuVersionBefore);
        j.textOrNull("ecu_version_after", b.ecuVersionAfter);
        j.integer("bytes", static_cast<long long>(b.bytes));
        j.integer("bytes_total", static_cast<long long>(b.bytesTotal));
        j.number("erase_s", b.eraseSeconds);
        j.number("download_s", b.downloadSeconds);
        j.number("check_s", b.checkSeconds);
        j.textOrNull("erase", b.erase);
        j.textOrNull("check", b.check);
        j.close('}');
    }
    j.close(']');

    j.key("totals");
    j.open('{');
    j.integer("bytes", static_cast<long long>(f.bytesDownloaded));
    j.number("download_s", f.downloadSeconds);
    // Without a measured download time the rate is 0 rather than a division by zero.
    j.number("bytes_per_s", f.downloadSeconds > 0 ? static_cast<double>(f.bytesDownloaded) / f.downloadSeconds : 0.0);
    j.close('}');

    j.key("trace");
    if (f.traceFile.empty()) {
        j.null();
    } else {
        j.open('{');
        j.text("file", f.traceFile);
        j.integer("records", static_cast<long long>(f.traceRecords));
        j.key("limit_reached");
        j.boolean(f.traceLimitReached);
        j.key("write_failed");
        j.boolean(f.traceFailed);
        j.close('}');
    }

    j.key("phases");
    j.open('[');
    for (const PhaseSpan& p : f.phases) {
        j.open('{');
        j.text("name", p.name);
        j.indexOrNull("block", p.block);
        j.number("start_s", p.start);
        j.number("duration_s", p.duration);
        j.close('}');
    }
    j.close(']');
    j.close('}');
    return j.out + "\n";
}

// Loops over partial writes and retries writes interrupted by a signal; on failure errno is left
// for the caller's message.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += static_cast<size_t>(n);
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    // The process ID makes the temporary name differ between runs writing the same report, and
    // keeping it in the same directory lets rename replace the target in one step, so a reader
    // sees either the old file or the complete new one.
    const std::string tmp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    if (!writeAll(fd, text)) {
        if (error) *error = tmp + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // errno is saved because close may overwrite it; the message uses close's error when fsync
    // succeeded, and fsync's otherwise.
    const int syncErrno = errno;
    if (::close(fd) != 0 || !synced) {
        if (error) *error = tmp + ": " + std::strerror(synced ? errno : syncErrno);
        ::unlink(tmp.c_str());
        return false;
    }
    // rename replaces an existing report; if it fails, the temporary file is removed and the old
    // report stays.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace station
