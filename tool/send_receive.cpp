/*
 * Runs the send/receive attempt loop: each attempt comes from the caller's Attempt callback, and
 * every response it returns is printed in hex on standard output. An attempt ends the run with
 * exit code 0 only when its response has status 0. Failures and exceptions are turned into a
 * reason and the next attempt is tried, until Retries() runs out or the --timeout deadline passes;
 * the last reason goes to `failure`.
 */
#include "tool/send_receive.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "doip/wire/data2hex.h"
#include "kestrum_version.h"
#include "logging/stdio_check.h"
#include "tool/tool_log.h"

namespace quorvel {

std::string VersionText() {
    return std::string("Quorvel: ") + KESTRUM_VERSION + " (" + KESTRUM_BUILD_NUMBER + ") " + __DATE__ + " - " + __TIME__;
}

uds::UdsOptions MakeUdsOptions(const Config& config) {
    uds::UdsOptions options;
    options.p3Client_ms = config.P3Client_ms();
    options.p2Server_ms = config.P2Server_ms();
    options.p2ExtServer_ms = config.P2ExtServer_ms();
    options.suppressPositiveResponse = config.SuppressPositiveResponse();
    return options;
}

int SendReceive(const Config& config, const Attempt& attempt, std::string* failure) {
    using Clock = std::chrono::steady_clock;
    // Without --timeout the deadline is never checked, so the zero seconds added here have no
    // effect.
    const auto deadline = Clock::now() + std::chrono::seconds(config.UseTimeout() ? config.Timeout_s() : 0);
    // This text is kept only when no attempt ran; with --timeout 0 the check below appends to it,
    // giving "no attempt was made (--retries 3); the time limit of --timeout was reached".
    std::string why = "no attempt was made (--retries " + std::to_string(config.Retries()) + ")";
    for (int32_t number = 1; number <= config.Retries(); ++number) {
        if (config.UseTimeout() && Clock::now() >= deadline) {
            why += "; the time limit of --timeout was reached";
            break;
        }
        try {
            const std::optional<uds::UdsResult> result = attempt();
            if (!result) {
                why = "no DoIP connection to " + config.TargetIp() + " port " + std::to_string(config.TargetPort());
                // Goes straight to the next attempt with no pause between them.
                continue;
            }
            // Written directly, not through the line logger: a response may be longer than a
            // log line.
            std::string line = data2hex::ArrayToHexString<data2hex::CharacterSeparator<' '>>(
                result->response.data(), result->response.size());
            line += '\n';
            // Printed before the status is judged, so busy and negative answers also show on
            // standard output.
            STDIO_boWriteStdout(line.data(), line.size());
            if (result->status == 0) return 0;
            // Status 1 means busy; any other nonzero status is reported as a non-positive answer.
            why = result->status == 1 ? "the ECU stayed busy" : "the ECU's answer is not a positive response";
        } catch (const std::exception& e) {
            // Logged only with -v; the reason still reaches `failure`.
            LOG<&LogErrorPrefix>("%s", e.what());
            why = e.what();
        }
    }
    if (failure) *failure = why;
    return -1;
}

}  // namespace quorvel
