/*
 * Builds a JSON report of one simulator run from a Report and the final EcuConfig, and writes it
 * to a file. reportToJson writes the report's lists in a fixed order (requests, erased ranges,
 * downloads, writes, violations, ECU refusals, injected faults), then the counters, notes and
 * connections, and last the final state. Every text value goes through q for quoting and escaping,
 * and every address goes through hex32 as a quoted hex string. writeReport writes the whole text
 * to a ".tmp" file beside the target and renames it over the target only after a successful flush.
 */
#include "sim/report_json.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/sha256.h"

namespace ecusim {
namespace {

std::string q(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char t[8];
            snprintf(t, sizeof t, "\\u%04x", c);
            out += t;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Returns the address as a quoted string: 0x80000 becomes "0x00080000". The 12 characters and the
// terminator fit in the 16-byte buffer.
std::string hex32(uint32_t v) {
    char t[16];
    snprintf(t, sizeof t, "\"0x%08X\"", v);
    return t;
}

// Shared by the violations and the ECU refusals. Each entry goes on its own line, with the NRC as
// two upper-case hex digits (0x22 gives "22"). An empty list gives an empty string, so the
// caller's "\n  ]" closes an empty array.
std::string negatives(const std::vector<ViolationRecord>& list) {
    std::ostringstream o;
    for (size_t i = 0; i < list.size(); ++i) {
        const ViolationRecord& v = list[i];
        char nrc[8];
        snprintf(nrc, sizeof nrc, "%02X", v.nrc);
        o << (i ? ",\n" : "\n") << "    {\"t_ms\": " << v.timeMs << ", \"request\": " << q(toHex(v.head))
          << ", \"nrc\": \"" << nrc << "\", \"reason\": " << q(v.reason) << "}";
    }
    return o.str();
}

}  // namespace

std::string reportToJson(const Report& r, const EcuConfig& st) {
    std::ostringstream o;
    o << "{\n  \"requests\": [";
    for (size_t i = 0; i < r.requests.size(); ++i) {
        const RequestRecord& q0 = r.requests[i];
        // The first element is preceded by a newline only and each later one by ",\n", so no
        // trailing comma ever appears.
        o << (i ? ",\n" : "\n") << "    {\"t_ms\": " << q0.timeMs << ", \"addressing\": " << (q0.functional ? "\"functional\"" : "\"physical\"")
          << ", \"length\": " << q0.length << ", \"request\": " << q(toHex(q0.head)) << ", \"answers\": [";
        for (size_t j = 0; j < q0.answers.size(); ++j) {
            const auto& a = q0.answers[j];
            // At most the first 64 bytes of each answer are written; a longer answer is cut
            // without any marker.
            o << (j ? ", " : "") << q(toHex(a.data(), std::min<size_t>(a.size(), 64)));
        }
        o << "]}";
    }
    o << "\n  ],\n  \"erased\": [";
    for (size_t i = 0; i < r.erased.size(); ++i)
        o << (i ? ", " : "") << "{\"address\": " << hex32(r.erased[i].address) << ", \"size\": " << r.erased[i].size << "}";
    o << "],\n  \"downloads\": [";
    for (size_t i = 0; i < r.downloads.size(); ++i) {
        const DownloadRecord& d = r.downloads[i];
        o << (i ? ",\n" : "\n") << "    {\"address\": " << hex32(d.address) << ", \"size\": " << d.memorySize
          << ", \"data_format\": " << int(d.dataFormat) << ", \"received\": " << d.received << ", \"complete\": " << (d.complete ? "true" : "false")
          << ", \"ram\": " << (d.ram ? "true" : "false") << ", \"sha256\": " << q(d.sha256) << ", \"check\": " << q(d.check)
          << ", \"block\": " << d.blockIndex << ", \"block_version\": " << q(d.blockVersion)
          << ", \"software_version\": " << q(d.softwareVersion) << "}";
    }
    o << "\n  ],\n  \"writes\": [";
    for (size_t i = 0; i < r.writes.size(); ++i) {
        char did[8];
        snprintf(did, sizeof did, "%04X", r.writes[i].did);
        // Any DID other than F15A and F199 gets the name tester_serial.
        const char* name = r.writes[i].did == 0xF15A ? "fingerprint" : r.writes[i].did == 0xF199 ? "programming_date" : "tester_serial";
        o << (i ? ", " : "") << "{\"did\": \"" << did << "\", \"name\": \"" << name << "\", \"data\": " << q(toHex(r.writes[i].data)) << "}";
    }
    o << "],\n  \"violations\": [" << negatives(r.violations) << "\n  ],\n  \"ecu_refusals\": [" << negatives(r.refusals)
      << "\n  ],\n  \"injected_faults\": [";
    for (size_t i = 0; i < r.injected.size(); ++i) {
        const InjectedRecord& f = r.injected[i];
        char nrc[8];
        // A negative nrc means no answer was sent (tested below), so only its low byte is
        // formatted here.
        snprintf(nrc, sizeof nrc, "%02X", f.nrc & 0xFF);
        o << (i ? ", " : "") << "{\"t_ms\": " << f.timeMs << ", \"request\": " << q(toHex(f.head))
          << ", \"answer\": " << (f.nrc < 0 ? std::string("\"none\"") : "\"7F" + toHex(f.head.data(), 1) + nrc + "\"") << "}";
    }
    o << "],\n  \"resets\": " << r.resets << ",\n  \"connections_ended\": " << r.connectionsLost
      << ",\n  \"alive_checks\": {\"sent\": " << r.aliveChecksSent << ", \"answered\": " << r.aliveChecksAnswered
      << ", \"open_at_close\": " << r.aliveChecksOpenAtClose << ", \"unanswered\": " << r.aliveChecksUnanswered
      << "},\n  \"notes\": [";
    for (size_t i = 0; i < r.notes.size(); ++i) o << (i ? ", " : "") << q(r.notes[i]);
    o << "],\n  \"connections\": [";
    for (size_t i = 0; i < r.connections.size(); ++i) {
        const ConnectionRecord& c = r.connections[i];
        o << (i ? ",\n" : "\n") << "    {\"t_ms\": " << c.timeMs << ", \"tls\": " << (c.tls ? "true" : "false");
        // Only TLS connections carry a version and a cipher suite; a plain connection has just
        // t_ms and tls.
        if (c.tls) o << ", \"version\": " << q(c.version) << ", \"cipher_suite\": " << q(c.cipher);
        o << "}";
    }
    o << "\n  ],\n  \"final_state\": {\"spare_part_number\": " << q(st.sparePartNumber) << ", \"software_version\": " << q(st.softwareVersion)
      << ", \"consistent\": " << (st.consistent ? "true" : "false") << ", \"blocks\": [";
    for (size_t i = 0; i < st.blocks.size(); ++i) {
        const LogicalBlock& b = st.blocks[i];
        // The block state is written as its integer value, not as a name.
        o << (i ? ", " : "") << "{\"version\": " << q(b.version) << ", \"state\": " << int(b.state)
          << ", \"fingerprint\": " << q(toHex(b.fingerprint)) << "}";
    }
    o << "]}\n}\n";
    return o.str();
}

bool writeReport(const std::string& path, const Report& report, const EcuConfig& finalState) {
    // The temporary file sits in the same directory as the target, so the rename only replaces a
    // directory entry.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << reportToJson(report, finalState);
        // When the flush fails, false is returned before the rename: the .tmp file stays behind
        // and the old report is left untouched.
        if (!f.flush()) return false;
    }
    // True only when the rename succeeds, so the report is at its path only when true is returned.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace ecusim
