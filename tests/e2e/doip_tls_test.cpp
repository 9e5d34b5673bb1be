// kestrum_flasher and quorvel over DoIP with TLS against the simulated ECU: flashes over TLS
// (on, auto against an ECU that requires TLS, a connection dropped mid-download, a vehicle's
// certificate with a common name only, the name asked by --tls_peer_name), the refusals
// (untrusted, expired and mismatching certificates, a name that does not match, a missing or
// foreign tester certificate, a closed TLS port) with the reason and nothing flashed, the run
// report's account of the ECU's certificate, the refusals at start (an encrypted key, files
// that cannot be read or written) and the key log's mode. The certificates are made for the
// run by scripts/tls_test_certs.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/station.h"
#include "support/free_port.h"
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
    std::string peerCert = {};             // the certificate the run report names (empty: none)
    bool closedTlsPort = false;            // the TLS port named is one nobody listens on
};

// `openssl x509 -fingerprint -sha256` of a certificate file: "AB:CD:..".
std::string Fingerprint(const std::string& cert) {
    const ProcessResult r = RunProcess({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert}, "");
    const size_t at = r.out.find('=');
    return at == std::string::npos ? std::string() : r.out.substr(at + 1, r.out.find('\n') - at - 1);
}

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
         {"plain routing activation answered: TLS required", "\"tls\": false", "\"tls\": true", "\"violations\": [\n  ]"},
         "ecu.pem"},
        // A vehicle's certificate names the vehicle, not the address DHCP gave it: taken on its
        // chain, and on its common name when a name is asked for.
        {"CA-signed certificate with a common name only", EcuTls("cn-only"), {"--tls", "on", "--tls_ca", ca}, 0,
         {"Programming Okay"}, {}, "cn-only.pem"},
        {"--tls_peer_name matching a DNS name", EcuTls("dns-name"),
         {"--tls", "on", "--tls_ca", ca, "--tls_peer_name", "ecu.kestrum.test"}, 0, {"Programming Okay"}, {}, "dns-name.pem"},
        {"--tls_peer_name not matching the common name", EcuTls("cn-only"),
         {"--tls", "on", "--tls_ca", ca, "--tls_peer_name", "ecu-9.kestrum.test", "--connect_loop", "1"}, 3,
         {"failed: hostname mismatch"}, {}, "cn-only.pem"},
        // With DNS names the common name is not a name of the certificate.
        {"--tls_peer_name naming the common name beside DNS names", EcuTls("dns-name"),
         {"--tls", "on", "--tls_ca", ca, "--tls_peer_name", "ecu-8.kestrum.test", "--connect_loop", "1"}, 3,
         {"failed: hostname mismatch"}, {}, "dns-name.pem"},
        // Refused before any handshake: the socket layer says so with the system's reason.
        {"TLS port refused", EcuTls("ecu"), {"--tls", "on", "--tls_ca", ca, "--connect_loop", "1"}, 3,
         {"[ERR    ] [KSTRMF] Connect: Error 111 - Connection refused"}, {}, "", true},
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
         {"failed: IP address mismatch"}, {}, "wrong-ip.pem"},
        {"tester certificate required, none given", EcuTls("ecu", {"--tls_client_ca", ca}),
         {"--tls", "on", "--tls_ca", ca, "--connect_loop", "1"}, 3, {"certificate required"}, {}},
        {"tester certificate from another CA", EcuTls("ecu", {"--tls_client_ca", ca}),
         {"--tls", "on", "--tls_ca", ca, "--tls_cert", Cert("other-tester.pem"), "--tls_key", Cert("other-tester.key"),
          "--connect_loop", "1"},
         3, {"unknown ca"}, {}},
        // TLS off against an ECU that requires it: refused, and nothing goes out in plain text.
        // The refusal's line first, then the hint (a warning, once however often it is tried).
        {"off against an ECU that requires TLS", EcuTls("ecu", {"--tls_required"}), {"--connect_loop", "2"}, 3,
         {"[ERR    ] [KSTRMF] DOIP: Routing activation failed: unknown response code 0x07",
          "[WRN    ] [KSTRMF] DOIP: the entity requires an encrypted connection via TLS (--tls on or auto)"},
         {"\"violations\": [\n  ]"}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", {}, c.simArgs);
        ASSERT_TRUE(station.ready());
        const unsigned tlsPort = c.closedTlsPort ? FreeTcpPort() : TlsPort(station);
        ASSERT_NE(tlsPort, 0u);
        std::vector<std::string> args{"--tls_port", std::to_string(tlsPort), "--report", station.dir + "/run.json"};
        args.insert(args.end(), c.flasherArgs.begin(), c.flasherArgs.end());
        const ProcessResult run = RunProcess(station.flasher(args), "", std::chrono::seconds(180));
        const std::string log = readFile(station.log());
        const std::string report = station.stopEcu();
        const std::string runReport = readFile(station.dir + "/run.json");
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, c.exitCode) << log << report;
        size_t previous = 0;  // the log lines stand in this order
        for (const std::string& line : c.logLines) {
            const size_t at = log.find(line, previous);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
            if (at != std::string::npos) previous = at;
        }
        if (!c.peerCert.empty()) {
            // Which entity it was: the subject and fingerprint of its certificate, also when refused.
            EXPECT_NE(runReport.find("\"peer_sha256\": \"" + Fingerprint(Cert(c.peerCert)) + "\""), std::string::npos)
                << runReport;
            EXPECT_NE(runReport.find("\"peer_subject\": \"CN="), std::string::npos) << runReport;
        }
        for (const std::string& line : c.reportLines) EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        if (c.exitCode == 0) {
            EXPECT_TRUE(station.allBlocksVerified(report)) << report;
            EXPECT_NE(runReport.find("\"used\": true, \"version\": \"TLSv1.3\", \"cipher_suite\": \"TLS_"), std::string::npos)
                << runReport;
        } else {
            // Refused: one error line with the reason however often it was tried, nothing erased
            // or downloaded, no diagnostic message in plain text.
            if (c.closedTlsPort) {
                EXPECT_NE(runReport.find("\"reason\": \"Connect: Error 111 - Connection refused\""), std::string::npos)
                    << runReport;
            } else {
                EXPECT_EQ(Count(log, c.logLines.back()), 1u) << log;
            }
            // A handshake that failed: TLS not used, and why.
            if (c.flasherArgs.front() == "--tls" && !c.closedTlsPort) {
                EXPECT_NE(runReport.find("\"used\": false"), std::string::npos) << runReport;
                const size_t at = runReport.find("\"failure\": \"TLS: ");
                ASSERT_NE(at, std::string::npos) << runReport;
                std::string reason = c.logLines.front();
                if (reason.compare(0, 8, "failed: ") == 0) reason.erase(0, 8);
                EXPECT_NE(runReport.substr(at, runReport.find('\n', at) - at).find(reason), std::string::npos) << runReport;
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
        {"--tls_peer_name matching the common name", EcuTls("cn-only"),
         {"--tls", "on", "--tls_ca", ca, "--tls_peer_name", "ecu-7.kestrum.test"}, 0, "62 F1 87"},
        {"--tls_peer_name not matching", EcuTls("ecu"), {"--tls", "on", "--tls_ca", ca, "--tls_peer_name", "ecu.kestrum.test"},
         255, "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station("127.0.0.1", {}, c.simArgs);
        ASSERT_TRUE(station.ready());
        std::vector<std::string> args{kQuorvel, "--source_address", "0x0E80", "--target_address", "0x1014", "--target_ip",
                                      "127.0.0.1", "--target_port", std::to_string(station.tcpPort), "--tls_port",
                                      std::to_string(TlsPort(station))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The key log holds session secrets: readable by its owner only, whether it is made
        // (every other case) or was there with wider access (the first, whose lines stay).
        const std::string keylog = station.dir + "/keys.log";
        if (&c == &cases.front()) {
            testsupport::writeFile(keylog, "# earlier\n");
            chmod(keylog.c_str(), 0644);
        }
        args.insert(args.end(), {"--tls_keylog", keylog});
        const ProcessResult run = RunProcess(args, "22 F1 87\n", std::chrono::seconds(120));
        const std::string report = station.stopEcu();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.out), std::string::npos) << run.out << run.err;
        struct stat st {};
        ASSERT_EQ(stat(keylog.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (&c == &cases.front()) {
            EXPECT_EQ(readFile(keylog).rfind("# earlier\n", 0), 0u);
        }
        if (c.exitCode == 0) {
            EXPECT_NE(report.find("\"tls\": true"), std::string::npos) << report;
            EXPECT_NE(report.find("\"violations\": [\n  ]"), std::string::npos) << report;
            EXPECT_NE(readFile(keylog).find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos);
        }
    }
}

// Runs a program without a controlling terminal, its standard input a pipe that holds
// `input` and stays open (a read would wait, not see the end), its outputs in `outputPath`.
// Returns the exit code (-1: still running after the bound, then killed) and what of the
// input is left unread.
std::pair<int, std::string> RunWithWaitingInput(const std::vector<std::string>& args, const std::string& input,
                                                const std::string& outputPath) {
    int in[2];
    if (pipe(in) != 0) return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        ExecChild(args);
    }
    ChildGuard guard(pid);
    const ssize_t written = write(in[1], input.data(), input.size());
    (void)written;
    int status = 0;
    const bool ended = testsupport::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (ended) guard.release();
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    char buffer[256];
    const ssize_t n = read(in[0], buffer, sizeof buffer);
    close(in[0]);
    close(in[1]);
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, n > 0 ? std::string(buffer, static_cast<size_t>(n)) : ""};
}

// Refused at start with one line that gives the cause, before any connection: an encrypted
// key (never a prompt, standard input untouched), files that cannot be read, a key log that
// cannot be written.
TEST_F(DoipTls, RefusedAtStart) {
    struct Case {
        const char* name;
        bool quorvel;
        std::vector<std::string> args;  // besides --tls on
        std::string text;               // in the program's output
    };
    const std::string ca = Cert("ca.pem");
    const std::string encrypted = Cert("tester-encrypted.key");
    const std::vector<Case> cases = {
        {"encrypted key", false, {"--tls_ca", ca, "--tls_cert", Cert("tester.pem"), "--tls_key", encrypted},
         "TLS: the key " + encrypted + " is encrypted; a passphrase is never asked for"},
        {"encrypted key, quorvel", true, {"--tls_ca", ca, "--tls_cert", Cert("tester.pem"), "--tls_key", encrypted},
         "is encrypted"},
        {"missing trust anchors", false, {"--tls_ca", Cert("none.pem")},
         "TLS: cannot load the trust anchors " + Cert("none.pem") + ": No such file or directory"},
        {"key that is a directory", false, {"--tls_ca", ca, "--tls_cert", Cert("tester.pem"), "--tls_key", Certs()},
         "TLS: cannot load the key " + Certs() + ": Is a directory"},
        // Refused by the output paths' rule before TLS opens it.
        {"key log that is a directory", false, {"--tls_ca", ca, "--tls_keylog", Certs()},
         "kestrum_flasher: refusing the key log \"" + Certs() + "\": it exists and is not a regular file"},
        {"key log that takes nothing", false, {"--tls_ca", ca, "--tls_keylog", "/dev/full"}, "/dev/full"},
        {"key log that takes nothing, quorvel", true, {"--tls_ca", ca, "--tls_keylog", "/dev/full"}, "/dev/full"},
    };
    Station station("127.0.0.1", {}, EcuTls("ecu"));
    ASSERT_TRUE(station.ready());
    const std::string output = station.dir + "/start.out";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args =
            c.quorvel ? std::vector<std::string>{kQuorvel, "--source_address", "0x0E80", "--target_address", "0x1014",
                                                 "--target_ip", "127.0.0.1", "--target_port", std::to_string(station.tcpPort)}
                      : station.flasher();
        args.insert(args.end(), {"--tls", "on", "--tls_port", std::to_string(TlsPort(station))});
        args.insert(args.end(), c.args.begin(), c.args.end());
        // quorvel takes its request from standard input: it gets one, and the end of it.
        const std::string input = c.quorvel ? "22 F1 87\n" : "secret\n";
        int exitCode;
        std::string unread;
        if (c.quorvel) {
            const ProcessResult run = RunProcess(args, input, std::chrono::seconds(60));
            exitCode = run.exitCode;
            testsupport::writeFile(output, run.out + run.err);
        } else {
            std::tie(exitCode, unread) = RunWithWaitingInput(args, input, output);
            EXPECT_EQ(unread, input);
        }
        const std::string text = readFile(output);  // standard output and error
        EXPECT_EQ(exitCode, c.quorvel ? 255 : 2) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("system lib"), std::string::npos) << text;
    }
    const std::string report = station.stopEcu();
    EXPECT_NE(report.find("\"connections\": [\n  ]"), std::string::npos) << report;  // none was made
}

}  // namespace
