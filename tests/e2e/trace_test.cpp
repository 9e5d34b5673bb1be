// --trace of kestrum_flasher and quorvel against the simulated ECU on loopback: tshark decodes
// every message of the capture as DoIP and every diagnostic message as UDS, nothing malformed,
// and the UDS requests in the capture are the requests the ECU received, in order.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/station.h"

namespace {

using namespace e2e;

// tshark's path, empty when it is not installed.
std::string TsharkPath() {
    std::string path = RunProcess({"/bin/sh", "-c", "command -v tshark"}, "").out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

// Lines tshark prints for the frames of `file` that match `filter` (with -T fields: the fields).
std::vector<std::string> Tshark(const std::string& file, const std::string& filter, std::vector<std::string> fields = {}) {
    static const std::string tshark = TsharkPath();
    std::vector<std::string> args{tshark, "-r", file, "-Y", filter};
    if (!fields.empty()) {
        args.insert(args.end(), {"-T", "fields"});
        for (const auto& f : fields) args.insert(args.end(), {"-e", f});
    }
    const ProcessResult run = RunProcess(args, "", std::chrono::seconds(120));
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The UDS requests of the tester (0x0E80) in the capture, as upper-case hex of their bytes.
std::vector<std::string> TracedRequests(const std::string& file) {
    std::vector<std::string> requests;
    for (std::string pdu : Tshark(file, "doip.type == 0x8001 && doip.source_address == 0x0e80",
                                  {"exported_pdu.exported_pdu"})) {
        for (auto& c : pdu) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        requests.push_back(pdu.substr(24));  // after the header and the two addresses
    }
    return requests;
}

// The requests the simulated ECU received (its report keeps TransferData's first 8 bytes).
std::vector<std::pair<std::string, size_t>> EcuRequests(const std::string& report) {
    std::vector<std::pair<std::string, size_t>> requests;
    const std::regex item("\"length\": ([0-9]+), \"request\": \"([0-9A-F]*)\"");
    for (std::sregex_iterator it(report.begin(), report.end(), item), end; it != end; ++it)
        requests.emplace_back((*it)[2].str(), std::stoul((*it)[1].str()));
    return requests;
}

// The capture follows the wire: time stamps never go back, every acknowledgement stands after
// a request of the tester, and every answer of the ECU after a request of its service that has
// not been answered yet (a response-pending answer leaves the request waiting). The tester's
// address is 0x0E80.
void CheckWireOrder(const std::string& file) {
    std::multiset<int> waiting;  // services of requests that wait for their answer
    int requests = 0, acknowledgements = 0;
    double lastTime = 0;
    for (const std::string& line : Tshark(file, "doip", {"frame.time_epoch", "exported_pdu.exported_pdu"})) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const double time = std::stod(line.substr(0, tab));
        EXPECT_GE(time, lastTime) << line;
        lastTime = time;
        const std::string pdu = line.substr(tab + 1);
        if (pdu.size() < 16) continue;
        const int type = std::stoi(pdu.substr(4, 4), nullptr, 16);
        if (type == 0x8002 || type == 0x8003) {
            ++acknowledgements;
            EXPECT_LE(acknowledgements, requests) << "acknowledgement before its request: " << line;
            continue;
        }
        if (type != 0x8001 || pdu.size() < 26) continue;
        const bool fromTester = pdu.substr(16, 4) == "0e80" || pdu.substr(16, 4) == "0E80";
        const int first = std::stoi(pdu.substr(24, 2), nullptr, 16);
        if (fromTester) {
            // Requests without a positive answer (suppressed) stay here: harmless for the order.
            ++requests;
            waiting.insert(first);
            continue;
        }
        int service = first - 0x40;
        bool pending = false;
        if (first == 0x7F && pdu.size() >= 30) {
            service = std::stoi(pdu.substr(26, 2), nullptr, 16);
            pending = std::stoi(pdu.substr(28, 2), nullptr, 16) == 0x78;
        }
        const auto at = waiting.find(service);
        EXPECT_NE(at, waiting.end()) << "answer before its request: " << line;
        if (at != waiting.end() && !pending) waiting.erase(at);
        if (::testing::Test::HasFailure()) return;
    }
}

// Checks the capture as a whole; `all`: the ECU's requests must all be in it (else a prefix).
void CheckCapture(const std::string& file, const std::string& ecuReport, bool all) {
    CheckWireOrder(file);
    EXPECT_GT(Tshark(file, "doip").size(), 0u) << file;
    EXPECT_EQ(Tshark(file, "!doip && !data-text-lines").size(), 0u) << "frames not decoded as DoIP";
    EXPECT_EQ(Tshark(file, "doip.type == 0x8001 && !uds").size(), 0u) << "diagnostic messages not decoded as UDS";
    const auto bad = Tshark(file, "_ws.malformed || _ws.expert.severity == error");
    EXPECT_EQ(bad.size(), 0u) << (bad.empty() ? "" : bad.front());
    const auto traced = TracedRequests(file);
    const auto received = EcuRequests(ecuReport);
    ASSERT_GT(traced.size(), 0u);
    if (all) {
        EXPECT_EQ(traced.size(), received.size());
    } else {
        EXPECT_LE(traced.size(), received.size());
    }
    for (size_t i = 0; i < std::min(traced.size(), received.size()); ++i) {
        EXPECT_EQ(traced[i].size() / 2, received[i].second) << "request " << i;
        EXPECT_EQ(traced[i].substr(0, received[i].first.size()), received[i].first) << "request " << i;
        if (::testing::Test::HasFailure()) break;
    }
}

class Trace : public ProgramsBuilt {
protected:
    void SetUp() override {
        ProgramsBuilt::SetUp();
        if (!IsSkipped() && TsharkPath().empty()) GTEST_SKIP() << "tshark not installed";
    }
};

TEST_F(Trace, FlashesAndLimitedFlashesDecodeAsTheEcuSawThem) {
    struct Case {
        const char* name;
        std::vector<std::string> pkgArgs;
        std::vector<std::string> traceArgs;
        bool limited;
    };
    const Case cases[] = {
        {"whole flash", {}, {}, false},
        {"size limit", {"--extern_size", "2097152"}, {"--trace_limit_mb", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", c.pkgArgs, {});
        ASSERT_TRUE(station.ready());
        const std::string file = station.dir + "/run.pcapng";
        std::vector<std::string> extra{"--trace", file, "--report", station.dir + "/run.json"};
        extra.insert(extra.end(), c.traceArgs.begin(), c.traceArgs.end());
        const ProcessResult run = RunProcess(station.flasher(extra), "", std::chrono::seconds(180));
        const std::string log = readFile(station.log());
        EXPECT_EQ(run.exitCode, 0) << log;
        CheckCapture(file, station.stopEcu(), !c.limited);
        const size_t messages = Tshark(file, "doip").size();
        const std::string runReport = readFile(station.dir + "/run.json");
        EXPECT_NE(runReport.find("\"trace\": {\"file\": \"" + file + "\", \"records\": " + std::to_string(messages) + ","),
                  std::string::npos)
            << runReport;
        const bool warned = log.find("TRACE: size limit of 1 MiB reached, recording stopped") != std::string::npos;
        EXPECT_EQ(warned, c.limited) << log;
        if (c.limited) {
            EXPECT_EQ(Tshark(file, "frame.comment contains \"size limit of 1 MiB reached\"").size(), 1u);
            std::ifstream in(file, std::ios::binary | std::ios::ate);
            EXPECT_LE(static_cast<long long>(in.tellg()), 1LL << 20);
        }
    }
}

TEST_F(Trace, SigtermDuringTheDownloadLeavesAWholeCapture) {
    Station station("127.0.0.1", {"--extern_size", "4194304"}, {"--answer_delay_ms", "3"});
    ASSERT_TRUE(station.ready());
    const std::string file = station.dir + "/run.pcapng";
    auto flasher = station.spawnFlasher({"--trace", file});
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(station.log()).find("Download DataBlock    StartAddr:   0x00090000") != std::string::npos; },
        std::chrono::seconds(120)))
        << readFile(station.log());
    ASSERT_EQ(kill(flasher->pid(), SIGTERM), 0);
    flasher->wait(std::chrono::seconds(60));
    EXPECT_EQ(flasher->exitCode(), 15);
    CheckCapture(file, station.stopEcu(), true);
    EXPECT_GT(Tshark(file, "uds.sid == 0x36").size(), 0u);
}

TEST_F(Trace, AFileThatCannotBeOpenedIsToldAndTheRunGoesOn) {
    Station station("127.0.0.1", {}, {});
    ASSERT_TRUE(station.ready());
    const std::string file = station.dir + "/missing/run.pcapng";
    const ProcessResult run = RunProcess(station.flasher({"--trace", file, "--read_idents"}), "", std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << readFile(station.log());
    const std::string told = "cannot open trace file " + file + ": No such file or directory";
    EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
    EXPECT_NE(readFile(station.log()).find(told), std::string::npos);
}

TEST_F(Trace, QuorvelTracesItsRequestAndAnIdentification) {
    Station station("127.0.0.1", {}, {});
    ASSERT_TRUE(station.ready());
    unsigned tcp = 0, udp = 0;
    std::ifstream(station.dir + "/ports") >> tcp >> udp;
    const std::string quorvel = kBin + "/quorvel";
    const std::string file = station.dir + "/q.pcapng";
    const ProcessResult ask = RunProcess({quorvel, "--source_address", "0x0E80", "--target_address", "0x1014",
                                          "--target_ip", "127.0.0.1", "--target_port", std::to_string(tcp), "--trace", file},
                                         "22 F1 87\n", std::chrono::seconds(60));
    EXPECT_EQ(ask.exitCode, 0) << ask.err;
    CheckCapture(file, station.stopEcu(), true);
    EXPECT_EQ(Tshark(file, "uds.sid == 0x22 && uds.reply == 1").size(), 1u);

    ASSERT_TRUE(station.startEcu("0"));
    std::ifstream(station.dir + "/ports") >> tcp >> udp;
    const std::string vir = station.dir + "/vir.pcapng";
    const ProcessResult identify = RunProcess({quorvel, "--request_vam", "--target_ip", "127.0.0.1", "--target_port",
                                               std::to_string(udp), "--timeout", "5", "--trace", vir},
                                              "", std::chrono::seconds(60));
    EXPECT_EQ(identify.exitCode, 0) << identify.err;
    EXPECT_EQ(Tshark(vir, "doip.type == 0x0001 && exported_pdu.port_type == 3").size(), 1u);
    // Sent from the address the route chose, not from the unbound socket's 0.0.0.0.
    EXPECT_EQ(Tshark(vir, "doip.type == 0x0001 && exported_pdu.ipv4_src == 127.0.0.1").size(), 1u);
    EXPECT_EQ(Tshark(vir, "doip.type == 0x0004 && exported_pdu.src_port == " + std::to_string(udp)).size(), 1u);
    EXPECT_EQ(Tshark(vir, "_ws.malformed").size(), 0u);
}

}  // namespace
