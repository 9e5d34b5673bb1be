#include "flasher/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flasher/cfg.h"

namespace station {

namespace {

// Minimal JSON writer: objects and arrays with commas handled by the caller's order.
class Json {
public:
    std::string out;

    void raw(const std::string& text) { out += text; }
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

private:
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

std::string isoTime(std::time_t t) {
    std::tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tmv);
    return buf;
}

std::string hex(unsigned long long v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, v);
    return buf;
}

void identifications(Json& j, bool taken, const Identifications& id) {
    if (!taken) {
        j.null();
        return;
    }
    j.open('{');
    j.key("spare_part_number");
    j.nullableString(id.sparePartNumber);
    j.key("software_version");
    j.nullableString(id.softwareVersion);
    j.key("hardware_number");
    j.nullableString(id.hardwareNumber);
    j.key("hardware_version");
    j.nullableString(id.hardwareVersion);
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
            j.key("version");
            j.value(b.version);
            j.key("state");
            j.integer(b.state);
            j.close('}');
        }
        j.close(']');
    }
    j.close('}');
}

}  // namespace

const char* resultText(int status) {
    static const char* const texts[] = {
        "Programming Okay",
        "No Update of this Software is needed",
        "Config Init failed",
        "Flash Init failed",
        "Problem with the flashfile",
        "Error while flashing",
        "Checking dependencies failed",
        "Performing reset failed",
        "Error while doing post processing",
        "Flashfile has more Blocks than ECU",
    };
    if (status >= 0 && status <= 9) return texts[status];
    if (status == 15) return "Terminated by SIGTERM";
    if (status == 130) return "Interrupted by SIGINT";
    if (status == 11) return "Memory fault (SIGSEGV)";
    return nullptr;
}

const char* signalName(int status) {
    if (status == 15) return "SIGTERM";
    if (status == 130) return "SIGINT";
    if (status == 11) return "SIGSEGV";
    return nullptr;
}

std::string reportJson(const RunFacts& f) {
    Json j;
    j.open('{');
    j.key("schema_version");
    j.integer(kReportSchemaVersion);
    j.key("program");
    j.value("kestrum_flasher");
    j.key("program_version");
    j.value(f.banner);
    j.key("started");
    j.value(isoTime(f.startWall));
    j.key("ended");
    j.value(isoTime(f.endWall));
    j.key("duration_s");
    j.number(f.seconds);

    j.key("result");
    j.open('{');
    j.key("code");
    j.integer(f.exitStatus);
    j.key("text");
    const char* text = resultText(f.exitStatus);
    j.value(text ? text : "unknown");
    j.key("signal");
    const char* sig = signalName(f.exitStatus);
    if (sig) {
        j.value(sig);
    } else {
        j.null();
    }
    j.close('}');

    j.key("failure");
    if (f.failedStep.empty()) {
        j.null();
    } else {
        j.open('{');
        j.key("step");
        j.value(f.failedStep);
        j.key("block");
        if (f.failedBlock >= 0) {
            j.integer(f.failedBlock);
        } else {
            j.null();
        }
        j.key("reason");
        j.nullableString(sig ? std::string("ended by ") + sig : f.firstError);
        j.key("first_error");
        j.nullableString(f.firstError);
        j.close('}');
    }

    j.key("mode");
    j.value(f.readIdentsOnly ? "read_idents" : "flash");
    j.key("target");
    j.open('{');
    j.key("transport");
    j.value(f.transport);
    if (f.transport == "doip") {
        j.key("ip");
        j.value(CFG_pcGetTargetIP());
        j.key("port");
        j.integer(CFG_u16GetTargetPort());
        j.key("logical_address");
        j.value(hex(CFG_u16GetDoIPPhyTgtAddress(), 4));
        j.key("tester_address");
        j.value(hex(CFG_u16GetDoIPSrcAddress(), 4));
    } else {
        j.key("channel");
        j.value(CFG_pcGetCanChannel());
        j.key("request_id");
        j.value(hex(CFG_u64GetTesterPhyReqId(), 3));
        j.key("response_id");
        j.value(hex(CFG_u64GetECURespId(), 3));
        j.key("can_fd");
        j.boolean(CFG_boUseCanFD());
    }
    j.close('}');

    j.key("package");
    j.open('{');
    j.key("datflash_path");
    j.value(f.datflashPath);
    j.key("archive");
    j.nullableString(f.package);
    j.key("odx_file");
    j.nullableString(f.odxFile);
    j.key("software_version");
    j.nullableString(f.fileSoftwareVersion);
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
        j.key("block");
        if (b.block >= 0) {
            j.integer(b.block);
        } else {
            j.null();
        }
        j.key("decision");
        j.value(b.decision);
        j.key("result");
        j.value(b.result);
        j.key("file_version");
        j.nullableString(b.fileVersion);
        j.key("ecu_version_before");
        j.nullableString(b.ecuVersionBefore);
        j.key("ecu_version_after");
        j.nullableString(b.ecuVersionAfter);
        j.key("bytes");
        j.integer(static_cast<long long>(b.bytes));
        j.key("bytes_total");
        j.integer(static_cast<long long>(b.bytesTotal));
        j.key("erase_s");
        j.number(b.eraseSeconds);
        j.key("download_s");
        j.number(b.downloadSeconds);
        j.key("check_s");
        j.number(b.checkSeconds);
        j.key("erase");
        j.nullableString(b.erase);
        j.key("check");
        j.nullableString(b.check);
        j.close('}');
    }
    j.close(']');

    j.key("totals");
    j.open('{');
    j.key("bytes");
    j.integer(static_cast<long long>(f.bytesDownloaded));
    j.key("download_s");
    j.number(f.downloadSeconds);
    j.key("bytes_per_s");
    j.number(f.downloadSeconds > 0 ? static_cast<double>(f.bytesDownloaded) / f.downloadSeconds : 0.0);
    j.close('}');

    j.key("phases");
    j.open('[');
    for (const PhaseSpan& p : f.phases) {
        j.open('{');
        j.key("name");
        j.value(p.name);
        j.key("block");
        if (p.block >= 0) {
            j.integer(p.block);
        } else {
            j.null();
        }
        j.key("start_s");
        j.number(p.start);
        j.key("duration_s");
        j.number(p.duration);
        j.close('}');
    }
    j.close(']');
    j.close('}');
    return j.out + "\n";
}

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
    const int syncErrno = errno;
    if (::close(fd) != 0 || !synced) {
        if (error) *error = tmp + ": " + std::strerror(synced ? errno : syncErrno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace station
