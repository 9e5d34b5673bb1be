/*
 * Serves the simulated ECU's diagnostic requests and keeps its programming state. handle() takes
 * one request under the model mutex, records it in the report, and lets injected refusals and busy
 * answers win before anything is processed. Otherwise process() dispatches to a per-service
 * handler that either returns the positive answer or sets an NRC and a reason. handle() then
 * decides whether that negative answer is sent, adds pending answers, and applies a power loss or
 * reset afterwards. The handlers share session_, unlocked_, erasedNow_, downloadsNow_ and active_,
 * so programming only succeeds in order: programming session, seed and key, fingerprint, erase,
 * download, transfer exit, check memory, dependency check, reset.
 */
#include "sim/ecu_model.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "sim/image_header.h"
#include "sim/sa2.h"
#include "sim/sim_log.h"

namespace ecusim {
namespace {

// Sub-function values of DiagnosticSessionControl, also held in session_ as the current session.
constexpr uint8_t kDefault = 0x01, kProgramming = 0x02, kExtended = 0x03;

// Keeps a short head of the request for logs and the report. TransferData keeps at most 8 bytes so
// block payloads are not copied; other requests keep up to 64. A 4000-byte 36 01 … request keeps 8
// bytes.
std::vector<uint8_t> headOf(const std::vector<uint8_t>& rq) {
    size_t n = rq.size();
    if (!rq.empty() && rq[0] == 0x36) n = std::min<size_t>(n, 8);
    else n = std::min<size_t>(n, 64);
    return std::vector<uint8_t>(rq.begin(), rq.begin() + static_cast<long>(n));
}

// Big-endian value of n bytes starting at `at`; callers check the bounds and pass n of at most 4.
// Bytes 12 34 56 give 0x123456.
uint32_t readBe(const std::vector<uint8_t>& v, size_t at, size_t n) {
    uint32_t x = 0;
    for (size_t i = 0; i < n; ++i) x = (x << 8) | v[at + i];
    return x;
}

// Half-open ranges compared in 64 bits so start + length past 4 GiB does not wrap. [0x100, 0x110)
// and [0x110, 0x120) only touch and do not overlap.
bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
    return uint64_t(a) < uint64_t(b) + blen && uint64_t(b) < uint64_t(a) + alen;
}

// Services whose second byte is a sub-function with the suppress-positive-response bit.
bool hasSubFunction(uint8_t sid) {
    // handle() looks at bit 0x80 of the second byte only for these services.
    switch (sid) {
        case 0x10: case 0x11: case 0x27: case 0x28: case 0x31: case 0x3E: case 0x85:
            return true;
        default:
            return false;
    }
}

// Negative answers that say by their code what the ECU does not support (or not now), as opposed to
// a request the tester got wrong. A handler that refuses with one of these codes because the
// request itself is malformed says so by calling testerFault().
bool ecuOwnCode(uint8_t nrc) {
    // Decides whether a sent NRC lands in the report's refusals (ECU-side) or its violations
    // (tester-side). This is also the set of codes left unsent for functional requests.
    switch (nrc) {
        case 0x11: case 0x12: case 0x31: case 0x7E: case 0x7F:
            return true;
        default:
            return false;
    }
}

// Returns -1 for any character that is not a hex digit, which callers treat as a parse failure.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Parses into a local rule and assigns `rule` only on success, so a failed parse leaves the
// caller's rule untouched. "36:none@3" gives prefix {0x36}, nth 3, nrc -1; "1002:22" gives prefix
// {0x10, 0x02}, nth 1, nrc 0x22.
bool parseRefusalRule(const std::string& text, RefusalRule& rule) {
    RefusalRule r;
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string digits;
    // Spaces in the prefix are dropped, so "2E F1 5A" parses like "2EF15A".
    for (char c : text.substr(0, colon))
        if (c != ' ') digits += c;
    // Each prefix byte needs two digits, so an odd count or an empty prefix is rejected.
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        r.prefix.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    std::string rest = text.substr(colon + 1);
    const auto at = rest.find('@');
    if (at != std::string::npos) {
        const std::string n = rest.substr(at + 1);
        // At most six decimal digits, so stoi cannot overflow; "@0" passes this check but is
        // rejected just below.
        if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return false;
        r.nth = std::stoi(n);
        if (r.nth < 1) return false;
        // The count is cut off so the NRC part is checked on its own.
        rest.resize(at);
    }
    if (rest == "none") {
        r.nrc = -1;
    } else {
        // The NRC must be exactly two hex digits; "none" was handled above.
        if (rest.size() != 2 || hexDigit(rest[0]) < 0 || hexDigit(rest[1]) < 0) return false;
        r.nrc = hexDigit(rest[0]) << 4 | hexDigit(rest[1]);
        if (r.nrc == 0x78) return false;  // response pending is what --pending injects
    }
    rule = r;
    return true;
}

// Clock base for nowMs(), random seed source, busy-answer budget and one match counter per refusal
// rule are all set here, so later faults count from construction.
EcuModel::EcuModel(EcuConfig config) : cfg_(std::move(config)), rng_(std::random_device{}()) {
    using namespace std::chrono;
    startMs_ = static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    // An empty program is replaced here, so securityAccess always has a program to compute keys
    // with.
    if (cfg_.sa2Program.empty()) cfg_.sa2Program = defaultSa2Program();
    busyLeft_ = cfg_.faults.busyCount;
    refusalMatches_.assign(cfg_.faults.refusals.size(), 0);
}

// Refuses with 0x31 but flags refusalByTester_, so handle() files the NRC under violations even
// though 0x31 is one of ecuOwnCode's codes. The empty return lets handlers write `return
// testerFault(...)`.
std::vector<uint8_t> EcuModel::testerFault(uint8_t& nrc, std::string& why, const char* what) {
    nrc = 0x31;
    why = what;
    refusalByTester_ = true;
    return {};
}

// Milliseconds since this model was constructed; report timestamps use it.
uint64_t EcuModel::nowMs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) - startMs_;
}

// Runs entirely under the mutex. The returned answers go out in order, each with its hold-back
// delay. An empty result means nothing is sent.
std::vector<Answer> EcuModel::handle(const std::vector<uint8_t>& rq, bool functional) {
    std::lock_guard<std::mutex> lock(mutex_);
    RequestRecord rec;
    rec.timeMs = nowMs();
    rec.functional = functional;
    rec.length = static_cast<uint32_t>(rq.size());
    rec.head = headOf(rq);
    std::vector<Answer> out;
    const int delay = cfg_.faults.answerDelayMs;
    // An empty request is recorded but gets no answer.
    if (rq.empty()) {
        report_.requests.push_back(std::move(rec));
        return out;
    }
    const uint8_t sid = rq[0];
    const ModelFaults& f = cfg_.faults;

    // Each rule whose prefix matches counts the request, but only the rule whose count reaches nth
    // fires. The first rule that fires ends the loop, so later rules do not count that request.
    // Because the counter keeps growing, each rule fires at most once.
    for (size_t i = 0; i < f.refusals.size(); ++i) {
        const RefusalRule& r = f.refusals[i];
        if (r.prefix.size() > rq.size() || !std::equal(r.prefix.begin(), r.prefix.end(), rq.begin())) continue;
        // With nth 3, the third matching request is refused; the fourth brings the count to 4, so
        // the rule never matches nth again.
        if (++refusalMatches_[i] != r.nth) continue;
        report_.injected.push_back({rec.timeMs, rec.head, r.nrc});
        rec.injected = true;
        char what[48];
        // An NRC of -1 leaves `out` empty, so the tester gets nothing. Either way the request is
        // not processed and the state stays unchanged.
        if (r.nrc < 0) {
            snprintf(what, sizeof what, "left unanswered");
        } else {
            snprintf(what, sizeof what, "refused with NRC 0x%02X", r.nrc);
            out.push_back({{0x7F, sid, static_cast<uint8_t>(r.nrc)}, delay});
            rec.answers.push_back(out.back().bytes);
        }
        report_.notes.push_back("request " + toHex(rec.head) + " " + what + " (injected fault)");
        logLine(1, "request %s -> %s (injected fault)", toHex(rec.head).c_str(), what);
        report_.requests.push_back(std::move(rec));
        return out;
    }

    // Each of the next busyCount requests of the chosen service gets one 7F sid 21 and is not
    // processed. A repeated request is counted again.
    if (busyLeft_ > 0 && (f.busySid < 0 || f.busySid == sid)) {
        --busyLeft_;
        out.push_back({{0x7F, sid, 0x21}, delay});
        rec.answers.push_back(out.back().bytes);
        report_.requests.push_back(std::move(rec));
        return out;
    }

    uint8_t nrc = 0;
    std::string why;
    // Cleared before each request so only a testerFault() raised by this request changes where its
    // NRC is filed.
    refusalByTester_ = false;
    std::vector<uint8_t> positive = process(rq, functional, nrc, why);
    std::vector<uint8_t> answer;
    if (nrc != 0) {
        // For functional requests these codes produce no answer, and the refusal is neither sent
        // nor entered in the report; it is only logged.
        const bool silent = functional && (nrc == 0x11 || nrc == 0x12 || nrc == 0x31 || nrc == 0x7E || nrc == 0x7F);
        // A sent negative answer goes to refusals when its code is ECU-side and not blamed on the
        // tester; otherwise it goes to violations.
        if (!silent) {
            answer = {0x7F, sid, nrc};
            (ecuOwnCode(nrc) && !refusalByTester_ ? report_.refusals : report_.violations).push_back({rec.timeMs, rec.head, nrc, why});
        }
        logLine(1, "request %s -> NRC 0x%02X (%s)%s", toHex(rec.head).c_str(), nrc, why.c_str(),
                silent ? ", not sent (functional)" : "");
    } else {
        // Positive answers can still carry a reason, as from the dependency or update-execution
        // routine or a failed memory check; these become violations with code 0.
        if (!why.empty()) report_.violations.push_back({rec.timeMs, rec.head, 0, why});
        // A suppressed answer is dropped after process() already changed the state. With 10 82,
        // for example, the session still changes.
        const bool suppressed = hasSubFunction(sid) && rq.size() >= 2 && (rq[1] & 0x80) != 0;
        if (!suppressed) answer = std::move(positive);
        // TransferData is logged only at verbosity 2 or above, avoiding one line per block.
        if (sid != 0x36 || logVerbosity() >= 2)
            logLine(1, "request %s -> %s", toHex(rec.head).c_str(),
                    suppressed ? "(suppressed)" : toHex(answer.data(), std::min<size_t>(answer.size(), 32)).c_str());
    }
    // Pending answers only precede an answer that is actually sent. With pendingCount 2 the output
    // is 7F sid 78, 7F sid 78, then the final answer.
    if (!answer.empty()) {
        if (f.pendingCount > 0 && (f.pendingSid < 0 || f.pendingSid == sid))
            for (int i = 0; i < f.pendingCount; ++i) out.push_back({{0x7F, sid, 0x78}, delay});
        out.push_back({std::move(answer), delay});
    }
    // Fires once, on the first TransferData after downloadedBytes_ reaches the limit. The block is
    // already stored and counted, but its answers are discarded and not recorded, and the ECU
    // state is reset.
    if (sid == 0x36 && f.powerLossAtBytes > 0 && !powerLossDone_ && downloadedBytes_ >= f.powerLossAtBytes) {
        report_.requests.push_back(std::move(rec));
        powerLoss();
        return {};
    }
    // Pending and final answers are recorded in sending order.
    for (const Answer& a : out) rec.answers.push_back(a.bytes);
    report_.requests.push_back(std::move(rec));
    // The reset takes effect after its answer was produced.
    if (sid == 0x11 && nrc == 0) reboot();
    return out;
}

// The functional flag is not used here. TesterPresent, CommunicationControl and ControlDTCSetting
// are handled inline; every other service not listed gets 0x11.
std::vector<uint8_t> EcuModel::process(const std::vector<uint8_t>& rq, bool, uint8_t& nrc, std::string& why) {
    switch (rq[0]) {
        case 0x10: return dsc(rq, nrc, why);
        case 0x11: return ecuReset(rq, nrc, why);
        case 0x22: return readDid(rq, nrc, why);
        case 0x2E: return writeDid(rq, nrc, why);
        case 0x27: return securityAccess(rq, nrc, why);
        case 0x31: return routine(rq, nrc, why);
        case 0x34: return requestDownload(rq, nrc, why);
        case 0x36: return transferData(rq, nrc, why);
        case 0x37: return transferExit(rq, nrc, why);
        case 0x3E:
            // TesterPresent is accepted in any session, and only with sub-function 0 once the
            // suppress bit is masked off.
            if (rq.size() != 2) { nrc = 0x13; why = "TesterPresent length"; return {}; }
            if ((rq[1] & 0x7F) != 0) { nrc = 0x12; why = "TesterPresent sub-function"; return {}; }
            return {0x7E, 0x00};
        case 0x28: {
            // The session is checked before the length, so a malformed request in the default
            // session still gets 0x7F.
            if (session_ == kDefault) { nrc = 0x7F; why = "CommunicationControl in default session"; return {}; }
            if (rq.size() != 3) { nrc = 0x13; why = "CommunicationControl length"; return {}; }
            const uint8_t sub = rq[1] & 0x7F;
            if (sub > 0x03) { nrc = 0x12; why = "CommunicationControl control type"; return {}; }
            // A communication type outside 1..3 is blamed on the tester through testerFault().
            if (rq[2] < 0x01 || rq[2] > 0x03) return testerFault(nrc, why, "CommunicationControl communication type");
            return {0x68, sub};
        }
        case 0x85: {
            if (session_ == kDefault) { nrc = 0x7F; why = "ControlDTCSetting in default session"; return {}; }
            // Two or five bytes are accepted; the extra three bytes of the longer form are not
            // inspected.
            if (rq.size() != 2 && rq.size() != 5) { nrc = 0x13; why = "ControlDTCSetting length"; return {}; }
            const uint8_t sub = rq[1] & 0x7F;
            if (sub != 0x01 && sub != 0x02) { nrc = 0x12; why = "ControlDTCSetting type"; return {}; }
            return {0xC5, sub};
        }
        default:
            nrc = 0x11;
            why = "service not supported";
            return {};
    }
}

// Any change except default to default drops security access and the current seed. Leaving the
// programming session ends an active download (active_ = -1), while its record stays in
// downloadsNow_. Wrong-key counts and lockout are kept.
void EcuModel::changeSession(uint8_t s) {
    if (!(s == kDefault && session_ == kDefault)) {
        unlocked_ = false;
        seed_.reset();
    }
    if (s != kProgramming && active_ >= 0) active_ = -1;
    session_ = s;
}

// Default to programming is refused unless allowProgrammingFromDefault is set, and programming to
// extended is refused; every other change among the three sessions is allowed. The answer carries
// both timings big-endian: 0x0032 and 0x01F4 give 50 02 00 32 01 F4.
std::vector<uint8_t> EcuModel::dsc(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (rq.size() != 2) { nrc = 0x13; why = "DiagnosticSessionControl length"; return {}; }
    const uint8_t s = rq[1] & 0x7F;
    if (s != kDefault && s != kProgramming && s != kExtended) { nrc = 0x12; why = "unknown session"; return {}; }
    if (s == kProgramming && session_ == kDefault && !cfg_.allowProgrammingFromDefault) {
        nrc = 0x7E; why = "programming session requested from the default session"; return {};
    }
    if (s == kExtended && session_ == kProgramming) {
        nrc = 0x7E; why = "extended session requested from the programming session"; return {};
    }
    changeSession(s);
    return {0x50, s, uint8_t(cfg_.p2Raw >> 8), uint8_t(cfg_.p2Raw), uint8_t(cfg_.p2StarRaw >> 8), uint8_t(cfg_.p2StarRaw)};
}

// Only validates and answers. The reset itself happens in handle(), after the answer was produced.
std::vector<uint8_t> EcuModel::ecuReset(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (rq.size() != 2) { nrc = 0x13; why = "ECUReset length"; return {}; }
    const uint8_t t = rq[1] & 0x7F;
    if (t < 0x01 || t > 0x03) { nrc = 0x12; why = "ECUReset type"; return {}; }
    return {0x51, t};
}

// Text identifications are copied unpadded. 0xF1AB gives four characters per block, padded with
// spaces or truncated, so two blocks give 8 bytes. 0xF15B gives nine fingerprint bytes,
// zero-padded, plus the state byte per block. 0xF1DF is 0x40, or 0x44 when the software is
// inconsistent.
std::vector<uint8_t> EcuModel::readDid(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (rq.size() != 3) { nrc = 0x13; why = "ReadDataByIdentifier length"; return {}; }
    const uint16_t did = uint16_t(rq[1] << 8 | rq[2]);
    std::vector<uint8_t> out{0x62, rq[1], rq[2]};
    auto text = [&](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
    switch (did) {
        case 0xF187: text(cfg_.sparePartNumber); break;
        case 0xF189: text(cfg_.softwareVersion); break;
        case 0xF191: text(cfg_.hardwareNumber); break;
        case 0xF1A3: text(cfg_.hardwareVersion); break;
        case 0xF1AB:
            for (const LogicalBlock& b : cfg_.blocks) {
                std::string v = b.version;
                v.resize(4, ' ');
                text(v);
            }
            break;
        case 0xF15B:
            for (const LogicalBlock& b : cfg_.blocks) {
                std::vector<uint8_t> fp = b.fingerprint;
                fp.resize(9, 0);
                out.insert(out.end(), fp.begin(), fp.end());
                out.push_back(b.state);
            }
            break;
        case 0xF1D5:
            out.push_back(cfg_.seriesKey ? 0x01 : 0x00);
            for (int i = 3; i >= 0; --i) out.push_back(uint8_t(cfg_.fdsProjectId >> (8 * i)));
            out.push_back(cfg_.fdsHashLength);
            break;
        case 0xF1DF:
            out.push_back(uint8_t(0x40 | (cfg_.consistent ? 0x00 : 0x04)));
            break;
        default:
            nrc = 0x31;
            why = "unknown data identifier";
            return {};
    }
    return out;
}

// Each writable identifier has a fixed record length. Only 0xF15A needs the programming session
// and security access; the other two are accepted in any session. Every successful write is
// entered in report_.writes.
std::vector<uint8_t> EcuModel::writeDid(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (rq.size() < 4) { nrc = 0x13; why = "WriteDataByIdentifier length"; return {}; }
    const uint16_t did = uint16_t(rq[1] << 8 | rq[2]);
    std::vector<uint8_t> data(rq.begin() + 3, rq.end());
    size_t want = 0;
    switch (did) {
        case 0xF15A: want = 9; break;
        case 0xF199: want = 3; break;
        case 0xF198: want = 6; break;
        default: nrc = 0x31; why = "data identifier not writable"; return {};
    }
    if (data.size() != want) { nrc = 0x13; why = "WriteDataByIdentifier record length"; return {}; }
    if (did == 0xF15A) {
        if (session_ != kProgramming) { nrc = 0x31; why = "fingerprint outside the programming session"; return {}; }
        if (!unlocked_) { nrc = 0x33; why = "fingerprint while locked"; return {}; }
        fingerprint_ = data;
        fingerprintWritten_ = true;
    }
    report_.writes.push_back({did, data});
    return {0x6E, rq[1], rq[2]};
}

// Only levels 0x11 (seed) and 0x12 (key) exist. The default session, the length and the level are
// checked before the programming-session check, which gives 0x7E.
std::vector<uint8_t> EcuModel::securityAccess(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (session_ == kDefault) { nrc = 0x7F; why = "SecurityAccess in default session"; return {}; }
    if (rq.size() < 2) { nrc = 0x13; why = "SecurityAccess length"; return {}; }
    const uint8_t sub = rq[1] & 0x7F;
    if (sub != 0x11 && sub != 0x12) { nrc = 0x12; why = "SecurityAccess level"; return {}; }
    if (session_ != kProgramming) { nrc = 0x7E; why = "SecurityAccess outside the programming session"; return {}; }
    if (sub == 0x11) {
        if (rq.size() != 2) { nrc = 0x13; why = "request seed length"; return {}; }
        if (lockedOut_) { nrc = 0x37; why = "seed requested after too many wrong keys"; return {}; }
        // The configured test seed wins; otherwise random draws repeat until one is non-zero.
        uint32_t seed = cfg_.seedForTests;
        while (seed == 0) seed = static_cast<uint32_t>(rng_());
        // A new seed replaces any earlier one that was not used.
        seed_ = seed;
        return {0x67, 0x11, uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8), uint8_t(seed)};
    }
    if (rq.size() != 6) { nrc = 0x13; why = "send key length"; return {}; }
    if (!seed_) { nrc = 0x24; why = "key without a seed"; return {}; }
    const uint32_t key = readBe(rq, 2, 4);
    // The seed is consumed before the comparison, so each seed allows one key. A second key
    // without a new seed gets 0x24.
    const Sa2Result expected = sa2Compute(*seed_, cfg_.sa2Program);
    seed_.reset();
    // The injected refusal counts as a wrong key. With maxKeyAttempts 3, the first two wrong keys
    // give 0x35 and the third gives 0x36 and locks out. Seeds then get 0x37 until
    // forgetVolatileState() clears the lockout.
    if (cfg_.faults.refuseKey || !expected.completed || key != expected.key) {
        ++wrongKeys_;
        if (cfg_.faults.refuseKey) report_.notes.push_back("key refused (injected fault)");
        if (wrongKeys_ >= cfg_.maxKeyAttempts) {
            lockedOut_ = true;
            nrc = 0x36;
            why = "wrong key, attempts used up";
        } else {
            nrc = 0x35;
            why = "wrong key";
        }
        return {};
    }
    // A correct key resets the wrong-key count.
    wrongKeys_ = 0;
    unlocked_ = true;
    return {0x67, 0x12};
}

// Only start (0x01) and, for 0xC010 alone, request results (0x03) are supported. Routine 0x0203
// runs in the extended or programming session without security access; all others need the
// programming session and an unlocked ECU. The answer echoes the type and routine id before any
// status bytes.
std::vector<uint8_t> EcuModel::routine(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (session_ == kDefault) { nrc = 0x7F; why = "RoutineControl in default session"; return {}; }
    if (rq.size() < 4) { nrc = 0x13; why = "RoutineControl length"; return {}; }
    const uint8_t type = rq[1] & 0x7F;
    const uint16_t rid = uint16_t(rq[2] << 8 | rq[3]);
    std::vector<uint8_t> data(rq.begin() + 4, rq.end());
    if (type != 0x01 && type != 0x03) { nrc = 0x12; why = "routine control type"; return {}; }
    if (rid != 0x0203 && rid != 0xFF00 && rid != 0x0202 && rid != 0xFF01 && rid != 0xC010) {
        nrc = 0x31; why = "unknown routine"; return {};
    }
    if (rid != 0x0203) {
        if (session_ != kProgramming) { nrc = 0x31; why = "routine outside the programming session"; return {}; }
        if (!unlocked_) { nrc = 0x33; why = "programming routine while locked"; return {}; }
    }
    if (type == 0x03 && rid != 0xC010) { nrc = 0x12; why = "routine has no results to request"; return {}; }
    std::vector<uint8_t> out{0x71, type, rq[2], rq[3]};
    switch (rid) {
        case 0x0203:
            if (!data.empty()) { nrc = 0x13; why = "preconditions routine takes no data"; return {}; }
            if (cfg_.faults.preconditionsFail) {
                out.push_back(0x01);  // one precondition not fulfilled: engine speed
                report_.notes.push_back("programming preconditions reported not fulfilled (injected fault)");
            }
            return out;
        case 0xFF00: {
            // When the erase sets an NRC, the bytes returned here are discarded by handle()
            // because nrc is non-zero.
            std::vector<uint8_t> st = eraseRoutine(data, nrc, why);
            out.insert(out.end(), st.begin(), st.end());
            return out;
        }
        case 0x0202: {
            std::vector<uint8_t> st = checkMemoryRoutine(data, nrc, why);
            out.insert(out.end(), st.begin(), st.end());
            return out;
        }
        case 0xFF01: {
            if (!data.empty()) { nrc = 0x13; why = "dependency routine takes no data"; return {}; }
            std::string fail;
            // The result is kept for reboot(), which commits blocks only after a successful check.
            // A success after an erase marks the software consistent again. A failure is still a
            // positive answer, with status 0x01 and a reason that becomes a violation.
            dependenciesOk_ = dependenciesHold(fail);
            if (dependenciesOk_ && !erasedNow_.empty()) cfg_.consistent = true;
            if (!dependenciesOk_) why = "programming dependencies not fulfilled: " + fail;
            out.push_back(dependenciesOk_ ? 0x00 : 0x01);
            return out;
        }
        default:  // 0xC010 update execution
            // Start checks that every flash download of this power cycle was verified or erased
            // again; RAM downloads are ignored.
            if (type == 0x01) {
                if (data.size() != 3) { nrc = 0x13; why = "update execution takes 3 bytes"; return {}; }
                update_ = Update::Running;
                updatePollsLeft_ = cfg_.faults.updateProgressPolls;
                updateOk_ = true;
                for (const Download& d : downloadsNow_)
                    if (!d.rec.ram && d.rec.check != "ok" && d.rec.check != "erased") updateOk_ = false;
                return out;
            }
            if (!data.empty()) { nrc = 0x13; why = "routine results take no data"; return {}; }
            if (update_ == Update::None) { nrc = 0x24; why = "update execution results without a start"; return {}; }
            // Each poll reports progress until the polls are used up. With updateProgressPolls 2,
            // total is 3: the first poll reports 33 and the second 66, and the third gets the
            // final status.
            if (update_ == Update::Running && updatePollsLeft_ > 0) {
                const int total = std::max(1, cfg_.faults.updateProgressPolls + 1);
                const int done = total - updatePollsLeft_;
                --updatePollsLeft_;
                out.push_back(0x01);
                out.push_back(uint8_t(100 * done / total));
                return out;
            }
            // From now on every results request repeats the final status, whose byte differs
            // between verified and unverified downloads.
            update_ = Update::Done;
            if (!updateOk_) why = "update execution over unverified downloads";
            out.push_back(updateOk_ ? 0x24 : 0x02);
            return out;
    }
}

// The whole range must lie inside a single RAM region; a range spanning two adjacent regions
// counts as flash.
bool EcuModel::isRam(uint32_t addr, uint32_t len) const {
    for (const Region& r : cfg_.ramRegions)
        if (r.contains(addr, len)) return true;
    return false;
}

// The first byte gives the address length (low nibble) and size length (high nibble), each 1..4.
// For example, 44 08000000 00010000 erases 0x10000 bytes at 0x08000000. The erase needs the
// fingerprint written and no active download. It invalidates overlapping known blocks and marks
// the software inconsistent.
std::vector<uint8_t> EcuModel::eraseRoutine(const std::vector<uint8_t>& data, uint8_t& nrc, std::string& why) {
    if (data.empty()) { nrc = 0x13; why = "erase without address"; return {}; }
    const size_t a = data[0] & 0x0F, s = data[0] >> 4;
    if (a == 0 || a > 4 || s == 0 || s > 4) return testerFault(nrc, why, "erase address and length format");
    if (data.size() != 1 + a + s) { nrc = 0x13; why = "erase request length"; return {}; }
    const uint32_t addr = readBe(data, 1, a), size = readBe(data, 1 + a, s);
    if (size == 0) return testerFault(nrc, why, "erase of zero bytes");
    if (!fingerprintWritten_) { nrc = 0x22; why = "erase before the fingerprint was written"; return {}; }
    if (active_ >= 0) { nrc = 0x22; why = "erase during a download"; return {}; }
    erasedNow_.push_back({addr, size});
    report_.erased.push_back({addr, size});
    cfg_.consistent = false;
    dependenciesOk_ = false;
    for (LogicalBlock& b : cfg_.blocks)
        if (b.size != 0 && overlaps(addr, size, b.address, b.size)) b.state = 0x01;
    // A region written since an earlier erase is blank again.
    for (Download& d : downloadsNow_)
        if (!d.rec.ram && overlaps(addr, size, d.rec.address, d.rec.memorySize)) d.rec.check = "erased";
    return {0x00};
}

// The address form is taken only when its lengths add up exactly to the record; anything else is
// treated as a bare signature for the most recently finished download. In the address form a size
// length of 0 matches by address alone, and the last matching download wins. The signature matches
// when its hex equals the digest stored at transfer exit.
std::vector<uint8_t> EcuModel::checkMemoryRoutine(const std::vector<uint8_t>& data, uint8_t& nrc, std::string& why) {
    if (data.empty()) { nrc = 0x13; why = "check memory without data"; return {}; }
    // Address form: ALFID, address, size, signature length (2 bytes), signature. Otherwise the
    // whole record is the signature of the last finished download.
    Download* target = nullptr;
    std::vector<uint8_t> sig;
    const size_t a = data[0] & 0x0F, s = data[0] >> 4;
    bool addressForm = false;
    if (a >= 1 && a <= 4 && s <= 4 && data.size() >= 1 + a + s + 2) {
        const size_t sigLen = readBe(data, 1 + a + s, 2);
        if (data.size() == 1 + a + s + 2 + sigLen) {
            addressForm = true;
            const uint32_t addr = readBe(data, 1, a);
            const uint32_t size = s ? readBe(data, 1 + a, s) : 0;
            sig.assign(data.begin() + static_cast<long>(1 + a + s + 2), data.end());
            for (Download& d : downloadsNow_)
                if (d.rec.complete && d.rec.address == addr && (s == 0 || d.rec.memorySize == size)) target = &d;
        }
    }
    if (!addressForm) {
        sig = data;
        for (Download& d : downloadsNow_)
            if (d.rec.complete) target = &d;
    }
    // Checked after parsing, so this refusal applies to either form.
    if (active_ >= 0) { nrc = 0x24; why = "check memory during a download"; return {}; }
    if (target == nullptr || target->rec.check == "erased") {
        nrc = 0x24; why = "check memory of a region without a finished download"; return {};
    }
    const bool ok = toHex(sig) == target->rec.sha256;
    target->rec.check = ok ? "ok" : "failed";
    if (!ok) why = "check memory signature does not match the received bytes";
    return {uint8_t(ok ? 0x00 : 0x01)};
}

// Stops at the first rule broken, with its reason. Every erased region needs an overlapping
// verified flash download, and every flash download must be verified or erased again. A started
// update must have finished over verified downloads. Without any erase, the software must already
// be consistent.
bool EcuModel::dependenciesHold(std::string& why) const {
    for (const RegionRecord& e : erasedNow_) {
        bool covered = false;
        for (const Download& d : downloadsNow_)
            if (!d.rec.ram && d.rec.check == "ok" && overlaps(e.address, e.size, d.rec.address, d.rec.memorySize))
                covered = true;
        if (!covered) {
            char t[96];
            snprintf(t, sizeof t, "erased region 0x%08X has no verified download", e.address);
            why = t;
            return false;
        }
    }
    for (const Download& d : downloadsNow_)
        if (!d.rec.ram && d.rec.check != "ok" && d.rec.check != "erased") {
            char t[96];
            snprintf(t, sizeof t, "download to 0x%08X not verified", d.rec.address);
            why = t;
            return false;
        }
    if (update_ != Update::None && !(update_ == Update::Done && updateOk_)) {
        why = "update execution not completed";
        return false;
    }
    if (erasedNow_.empty() && !cfg_.consistent) {
        why = "software inconsistent and nothing programmed";
        return false;
    }
    return true;
}

// RAM targets need no erase. A flash range must lie inside one region erased in this power cycle
// and must not overlap a flash download made since that erase. Counters restart at 1 for each
// download. The answer encodes maxNumberOfBlockLength in 2 to 4 bytes: 0x0FFF gives 74 20 0F FF.
std::vector<uint8_t> EcuModel::requestDownload(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (session_ != kProgramming) { nrc = 0x7F; why = "RequestDownload outside the programming session"; return {}; }
    if (!unlocked_) { nrc = 0x33; why = "RequestDownload while locked"; return {}; }
    if (rq.size() < 3) { nrc = 0x13; why = "RequestDownload length"; return {}; }
    const size_t a = rq[2] & 0x0F, s = rq[2] >> 4;
    if (a == 0 || a > 4 || s == 0 || s > 4) return testerFault(nrc, why, "RequestDownload address and length format");
    if (rq.size() != 3 + a + s) { nrc = 0x13; why = "RequestDownload length"; return {}; }
    const uint32_t addr = readBe(rq, 3, a), size = readBe(rq, 3 + a, s);
    if (size == 0) return testerFault(nrc, why, "RequestDownload of zero bytes");
    if (active_ >= 0) { nrc = 0x22; why = "RequestDownload while a download is active"; return {}; }
    const bool ram = isRam(addr, size);
    if (!ram) {
        bool erased = false;
        for (const RegionRecord& e : erasedNow_)
            if (Region{e.address, e.size}.contains(addr, size)) erased = true;
        if (!erased) { nrc = 0x70; why = "download into flash that was not erased"; return {}; }
        for (const Download& d : downloadsNow_)
            if (!d.rec.ram && d.rec.check != "erased" && overlaps(addr, size, d.rec.address, d.rec.memorySize)) {
                nrc = 0x70; why = "download into flash already written since its erase"; return {};
            }
    }
    Download d;
    d.rec.address = addr;
    d.rec.memorySize = size;
    d.rec.dataFormat = rq[1];
    d.rec.ram = ram;
    d.limit = size;
    downloadsNow_.push_back(std::move(d));
    active_ = static_cast<int>(downloadsNow_.size()) - 1;
    nextCounter_ = 1;
    // Cleared so the first block of a new download cannot be taken for a repeat of the previous
    // download's last counter.
    anyAccepted_ = false;
    const uint32_t maxLen = cfg_.maxNumberOfBlockLength;
    std::vector<uint8_t> out{0x74};
    size_t k = maxLen > 0xFFFFFF ? 4 : maxLen > 0xFFFF ? 3 : 2;
    out.push_back(uint8_t(k << 4));
    for (size_t i = k; i-- > 0;) out.push_back(uint8_t(maxLen >> (8 * i)));
    return out;
}

// The length limit applies to the whole request, SID and counter included, as RequestDownload
// reports it. A repeat of the last accepted counter is answered positively without storing the
// block again. The counter wraps from 0xFF to 0x00 through the uint8_t cast.
std::vector<uint8_t> EcuModel::transferData(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (session_ != kProgramming) { nrc = 0x7F; why = "TransferData outside the programming session"; return {}; }
    if (active_ < 0) { nrc = 0x24; why = "TransferData without an active download"; return {}; }
    if (rq.size() < 3 || rq.size() > cfg_.maxNumberOfBlockLength) {
        nrc = 0x13; why = "TransferData block length"; return {};
    }
    Download& d = downloadsNow_[static_cast<size_t>(active_)];
    const uint8_t ctr = rq[1];
    if (anyAccepted_ && ctr == lastCounter_) return {0x76, ctr};  // repeated block, already stored
    if (ctr != nextCounter_) {
        char t[64];
        snprintf(t, sizeof t, "wrong block sequence counter 0x%02X, expected 0x%02X", ctr, nextCounter_);
        nrc = 0x73; why = t; return {};
    }
    const size_t n = rq.size() - 2;
    // Exceeding the requested size aborts the download; its record stays in downloadsNow_
    // incomplete.
    if (d.rec.received + n > d.limit) {
        nrc = 0x71; why = "TransferData beyond the requested size";
        active_ = -1;  // the download is aborted
        return {};
    }
    // Every payload byte is hashed, and the first kImageHeaderSize bytes are kept for parsing the
    // image header at transfer exit.
    d.hash.update(rq.data() + 2, n);
    if (d.head.size() < kImageHeaderSize)
        d.head.insert(d.head.end(), rq.begin() + 2, rq.begin() + 2 + static_cast<long>(std::min(n, kImageHeaderSize - d.head.size())));
    d.rec.received += n;
    downloadedBytes_ += n;
    lastCounter_ = ctr;
    anyAccepted_ = true;
    nextCounter_ = uint8_t(ctr + 1);
    return {0x76, ctr};
}

// With data format 0x00 the received byte count must equal the requested size; any other format
// only needs at least one byte. A header that does not parse leaves the block fields as the
// download started with them.
std::vector<uint8_t> EcuModel::transferExit(const std::vector<uint8_t>& rq, uint8_t& nrc, std::string& why) {
    if (session_ != kProgramming) { nrc = 0x7F; why = "RequestTransferExit outside the programming session"; return {}; }
    if (active_ < 0) { nrc = 0x24; why = "RequestTransferExit without an active download"; return {}; }
    if (rq.size() != 1) { nrc = 0x13; why = "RequestTransferExit length"; return {}; }
    Download& d = downloadsNow_[static_cast<size_t>(active_)];
    const bool plain = (d.rec.dataFormat == 0x00);
    if (d.rec.received == 0 || (plain && d.rec.received != d.rec.memorySize)) {
        nrc = 0x24; why = "RequestTransferExit before all data arrived"; return {};
    }
    d.rec.complete = true;
    d.rec.sha256 = toHex(d.hash.finish());
    ImageHeader h;
    if (parseImageHeader(d.head.data(), d.head.size(), h)) {
        d.rec.blockIndex = h.blockIndex;
        d.rec.blockVersion = h.blockVersion;
        d.rec.softwareVersion = h.softwareVersion;
    }
    active_ = -1;
    return {0x77};
}

// Downloads of this power cycle move into the report. Blocks are updated only when the dependency
// routine succeeded and its rules still hold. Each verified flash download with a block index
// below 64 overwrites that block, growing the list if needed. The software version is taken from
// the last such download in order. Without an erase, the consistency flag is left unchanged.
void EcuModel::reboot() {
    ++report_.resets;
    // Downloads of this power cycle go into the report in their final state.
    for (const Download& d : downloadsNow_) report_.downloads.push_back(d.rec);
    if (!erasedNow_.empty()) {
        std::string why;
        const bool ok = dependenciesOk_ && dependenciesHold(why);
        if (ok) {
            for (const Download& d : downloadsNow_) {
                if (d.rec.ram || d.rec.check != "ok" || d.rec.blockIndex < 0) continue;
                const size_t i = static_cast<size_t>(d.rec.blockIndex);
                if (i >= 64) continue;
                if (i >= cfg_.blocks.size()) cfg_.blocks.resize(i + 1);
                LogicalBlock& b = cfg_.blocks[i];
                b.version = d.rec.blockVersion;
                b.state = 0x00;
                b.address = d.rec.address;
                b.size = d.rec.memorySize;
                if (fingerprint_.size() == 9) b.fingerprint = fingerprint_;
                cfg_.softwareVersion = d.rec.softwareVersion;
            }
            cfg_.consistent = true;
        } else {
            cfg_.consistent = false;
            report_.notes.push_back("reset after incomplete programming: software inconsistent");
        }
    }
    forgetVolatileState();
}

// Leaves the configuration as the erase left it, with blocks invalid and software inconsistent.
// The pending flag is for the front-end to notice through takePowerLoss().
void EcuModel::powerLoss() {
    powerLossDone_ = true;
    powerLossPending_ = true;
    report_.notes.push_back("power lost after " + std::to_string(downloadedBytes_) +
                            " downloaded bytes: session, security access and the download in progress are gone (injected fault)");
    logLine(1, "power lost after %llu downloaded bytes (injected fault)", static_cast<unsigned long long>(downloadedBytes_));
    // Flash keeps what the erase and the downloads left there: erased blocks stay invalid and the
    // software inconsistent; nothing of this power cycle is committed as programmed.
    for (const Download& d : downloadsNow_) report_.downloads.push_back(d.rec);
    forgetVolatileState();
}

// Reports each power loss once; the exchange clears the flag in the same locked step.
bool EcuModel::takePowerLoss() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(powerLossPending_, false);
}

// Clears everything a power cycle holds, including wrong-key counts and lockout. The blocks and
// the consistency flag in cfg_ survive.
void EcuModel::forgetVolatileState() {
    session_ = kDefault;
    unlocked_ = false;
    seed_.reset();
    wrongKeys_ = 0;
    lockedOut_ = false;
    fingerprintWritten_ = false;
    fingerprint_.clear();
    erasedNow_.clear();
    downloadsNow_.clear();
    active_ = -1;
    dependenciesOk_ = false;
    update_ = Update::None;
    updateOk_ = false;
}

// Session and security access survive a lost connection. Only an active download is ended, unless
// keepDownloadOnDisconnect is set; its record stays in downloadsNow_.
void EcuModel::connectionLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++report_.connectionsLost;
    if (active_ >= 0) {
        if (cfg_.keepDownloadOnDisconnect) {
            report_.notes.push_back("connection lost during a download, the download stays open");
        } else {
            report_.notes.push_back("connection lost during a download");
            active_ = -1;
        }
    }
}

// Counters the DoIP front-end updates, kept under the model mutex so report() sees them
// consistently.
void EcuModel::aliveCheckSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++report_.aliveChecksSent;
}

void EcuModel::aliveCheckAnswered() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++report_.aliveChecksAnswered;
}

// A check open for less than 500 ms at close is counted as still in flight. An older one counts as
// unanswered and gets a note with its age.
void EcuModel::aliveCheckOpenAtClose(long long ageMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ageMs < 500) {
        ++report_.aliveChecksOpenAtClose;
    } else {
        ++report_.aliveChecksUnanswered;
        report_.notes.push_back("alive check unanswered for " + std::to_string(ageMs) + " ms until the connection ended");
    }
}

void EcuModel::note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.notes.push_back(text);
}

void EcuModel::connectionOpened(bool tls, const std::string& version, const std::string& cipher) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.connections.push_back(ConnectionRecord{nowMs(), tls, version, cipher});
}

// Recorded as a violation with at most the first 8 request bytes; no NRC is set.
void EcuModel::plainTextViolation(const std::vector<uint8_t>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    ViolationRecord v;
    v.timeMs = nowMs();
    v.head.assign(request.begin(), request.begin() + static_cast<long>(std::min<size_t>(request.size(), 8)));
    v.reason = "diagnostic message sent in plain text where TLS is required";
    report_.violations.push_back(v);
}

// Downloads of the current power cycle reach report_ only at reset or power loss, so the copy adds
// them here without changing the model.
Report EcuModel::report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Report r = report_;
    for (const Download& d : downloadsNow_) r.downloads.push_back(d.rec);
    return r;
}

// Returns a copy of the configuration, including the block versions, states and consistency
// learned from programming.
EcuConfig EcuModel::identity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cfg_;
}

uint8_t EcuModel::session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

bool EcuModel::unlocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlocked_;
}

bool EcuModel::consistent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cfg_.consistent;
}

}  // namespace ecusim
