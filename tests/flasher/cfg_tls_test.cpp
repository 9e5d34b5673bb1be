// The TLS options of the flasher's command line: the modes, and the options they need.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flasher/cfg.h"
#include "logging/log.h"
#include "support/child_process.h"

namespace {

int Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrum_flasher");
    // The parameter dump goes to a file of the test's own (a log path must be a regular file).
    static const testsupport::TempDir dir;
    args.push_back("--logfile");
    args.push_back(dir.file("cfg.log"));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int result = CFG_enInit(static_cast<int>(args.size()), argv.data(), "test");
    LOG_SetFilename("");
    return result;
}

TEST(CfgTls, ModesAndTheOptionsTheyNeed) {
    struct Case {
        std::vector<std::string> args;
        int result;        // CFG_tenInit
        const char* mode;  // when accepted
    };
    const std::vector<Case> cases = {
        {{}, CFG_INIT_GO_ON, "off"},
        {{"--tls", "off", "--tls_port", "4000"}, CFG_INIT_GO_ON, "off"},
        {{"--tls", "on", "--tls_ca", "ca.pem"}, CFG_INIT_GO_ON, "on"},
        {{"--tls", "auto", "--tls_ca", "ca.pem", "--tls_cert", "t.pem", "--tls_key", "t.key"}, CFG_INIT_GO_ON, "auto"},
        {{"--tls", "on"}, CFG_INIT_FAILED, nullptr},             // the ECU's certificate is always verified
        {{"--tls", "auto"}, CFG_INIT_FAILED, nullptr},
        {{"--tls", "yes", "--tls_ca", "ca.pem"}, CFG_INIT_FAILED, nullptr},
        {{"--tls", "on", "--tls_ca", "ca.pem", "--tls_cert", "t.pem"}, CFG_INIT_FAILED, nullptr},
        {{"--tls_port", "70000"}, CFG_INIT_FAILED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(Parse(c.args), c.result);
        if (c.mode != nullptr) {
            EXPECT_EQ(CFG_strGetTlsMode(), c.mode);
        }
    }
}

}  // namespace
