// kestrum_flasher and quorvel over DoIP with TLS against the simulated ECU: flashes over TLS
// (on, auto against an ECU that requires TLS, a connection dropped mid-download), the
// refusals (untrusted, expired and mismatching certificates, a missing or foreign tester
// certificate) with OpenSSL's reason and nothing flashed, and quorvel over TLS. The
// certificates are made for the run by scripts/tls_test_certs.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/station.h"
#include "support/tls_certs.h"

namespace {

using namespace e2e;

const std::string kQuorvel = kBin + "/quorvel";

const std::string& Certs() { return testsupport::TlsCerts(); }
std::string Cert(const std::string& name) { return testsupport::TlsCert(name); }

// The TLS port the simulated ECU wrote as the third number of its port file.
unsigned TlsPort(const Station& station) {
    std::ifstream in(station.dir + "/ports");
    unsigned tcp = 0, udp = 0, tls = 0;
    in >> tcp >> udp >> tls;
    return tls;
}

class DoipTls : public ProgramsBuilt {
protected:
    void SetUp() override {
        ProgramsBuilt::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(Certs().empty()) << "the test certificates could not be made (openssl)";
    }
};

std::vector<std::string> EcuTls(const std::string& cert, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--tls_port", "0", "--tls_cert", Cert(cert + ".pem"), "--tls_key", Cert(cert + ".key")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct TlsCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> flasherArgs;  // besides --tls_port
    int exitCode;
    std::vector<std::string> logLines;     // in the flasher's log
    std::vector<std::string> reportLines;  // in the ECU's report
};

TEST_F(DoipTls, FlashesAndRefusals) {
    const std::string ca = Cert("ca.pem");
    const std::vector<TlsCase> cases = {
        {"full flash over TLS with a tester certificate",
         EcuTls("ecu", {"--tls_client_ca", ca, "--tls_required"}),
         {"--tls", "on", "--tls_ca", ca, "--tls_cert", Cert("tester.pem"), "--tls_key", Cert("tester.key")},
         0,
         {"Programming Okay"},
         {"\"tls\": true, \"version\": \"TLSv1.3\""}},
        {"auto against an ECU that requires TLS",
         EcuTls("ecu", {"--tls_required"}),
         {"--tls", "auto", "--tls_ca", ca},
         0,
         {"Programming Okay"},
         {"plain routing activation answered: TLS required", "\"tls\": false", "\"tls\": true", "\"violations\": [\n  ]"}},
        {"connection dropped mid-download over TLS, restored",
         EcuTls("ecu", {"--tls_required", "--drop_after_transfer_data", "3", "--drop_while_pending",
                        "--keep_download_on_disconnect", "--p2_star", "0x0BB8"}),
         {"--tls", "on", "--tls_ca", ca},
         0,
         {"DOIP: Try to restore connection", "Programming Okay"},
         {"held answer delivered on the new connection", "\"violations\": [\n  ]"}},
        {"ECU certificate from another CA", EcuTls("other-ecu"), {"--tls", "on", "--tls_ca", ca, "--connect_loop", "1"}, 3,
         {"failed: unable to get local issuer certificate"}, {}},
        {"wrong trust anchors", EcuTls("ecu"), {"--tls", "on", "--tls_ca", Cert("other-ca.pem"), "--connect_loop", "1"}, 3,
         {"failed: unable to get local issuer certificate"}, {}},
        {"expired ECU certificate", EcuTls("expired"), {"--tls", "on", "--tls_ca", ca, "--connect_loop", "1"}, 3,
         {"failed: certificate has expired"}, {}},
        {"ECU certificate for another address", EcuTls("wrong-ip"), {"--tls", "on", "--tls_ca", ca, "--connect_loop", "1"}, 3,
         {"failed: IP address mismatch"}, {}},
        {"tester certificate required, none given", EcuTls("ecu", {"--tls_client_ca", ca}),
         {"--tls", "on", "--tls_ca", ca, "--connect_loop", "1"}, 3, {"certificate required"}, {}},
        {"tester certificate from another CA", EcuTls("ecu", {"--tls_client_ca", ca}),
         {"--tls", "on", "--tls_ca", ca, "--tls_cert", Cert("other-tester.pem"), "--tls_key", Cert("other-tester.key"),
          "--connect_loop", "1"},
         3, {"unknown ca"}, {}},
        // TLS off against an ECU that requires it: refused, and nothing goes out in plain text.
        {"off against an ECU that requires TLS", EcuTls("ecu", {"--tls_required"}), {"--connect_loop", "1"}, 3,
         {"DOIP: the entity requires an encrypted connection via TLS (--tls on or auto)"}, {"\"violations\": [\n  ]"}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", {}, c.simArgs);
        ASSERT_TRUE(station.ready());
        const unsigned tlsPort = TlsPort(station);
        ASSERT_NE(tlsPort, 0u);
        std::vector<std::string> args{"--tls_port", std::to_string(tlsPort), "--report", station.dir + "/run.json"};
        args.insert(args.end(), c.flasherArgs.begin(), c.flasherArgs.end());
        const ProcessResult run = RunProcess(station.flasher(args), "", std::chrono::seconds(180));
        const std::string log = readFile(station.log());
        const std::string report = station.stopEcu();
        const std::string runReport = readFile(station.dir + "/run.json");
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, c.exitCode) << log << report;
        for (const std::string& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        for (const std::string& line : c.reportLines) EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        if (c.exitCode == 0) {
            EXPECT_TRUE(station.allBlocksVerified(report)) << report;
            EXPECT_NE(runReport.find("\"used\": true, \"version\": \"TLSv1.3\", \"cipher_suite\": \"TLS_"), std::string::npos)
                << runReport;
        } else {
            // Refused: one error line with the reason however often it was tried, nothing erased
            // or downloaded, no diagnostic message in plain text.
            if (c.logLines.front().find("TLS (--tls on or auto)") == std::string::npos) {
                EXPECT_EQ(Count(log, c.logLines.front()), 1u) << log;
            }
            EXPECT_NE(report.find("\"erased\": []"), std::string::npos) << report;
            EXPECT_EQ(report.find("\"complete\""), std::string::npos) << report;
            EXPECT_EQ(report.find("\"request\": \""), std::string::npos) << report;
            EXPECT_EQ(log.find("Programming Okay"), std::string::npos) << log;
        }
    }
}

TEST_F(DoipTls, Quorvel) {
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // on standard output (answer) or standard error (failure)
    };
    const std::string ca = Cert("ca.pem");
    const std::vector<Case> cases = {
        {"on", EcuTls("ecu"), {"--tls", "on", "--tls_ca", ca}, 0, "62 F1 87"},
        {"auto against required", EcuTls("ecu", {"--tls_required"}), {"--tls", "auto", "--tls_ca", ca}, 0, "62 F1 87"},
        {"expired", EcuTls("expired"), {"--tls", "on", "--tls_ca", ca}, 255, "certificate has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", {}, c.simArgs);
        ASSERT_TRUE(station.ready());
        std::vector<std::string> args{kQuorvel, "--source_address", "0x0E80", "--target_address", "0x1014", "--target_ip",
                                      "127.0.0.1", "--target_port", std::to_string(station.tcpPort), "--tls_port",
                                      std::to_string(TlsPort(station))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult run = RunProcess(args, "22 F1 87\n", std::chrono::seconds(120));
        const std::string report = station.stopEcu();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.out), std::string::npos) << run.out << run.err;
        if (c.exitCode == 0) {
            EXPECT_NE(report.find("\"tls\": true"), std::string::npos) << report;
            EXPECT_NE(report.find("\"violations\": [\n  ]"), std::string::npos) << report;
        }
    }
}

}  // namespace
