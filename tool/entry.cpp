#include "tool/entry.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "doip/wire/data2hex.h"
#include "logging/stdio_check.h"
#include "tool/doip_channel.h"
#include "tool/request_input.h"
#include "tool/send_receive.h"
#include "tool/tool_log.h"

sockets::SocketOptions GetSocketOptions(const Config& config) {
    sockets::SocketOptions options;
    options.targetIp = config.TargetIp();
    options.targetPort = config.TargetPort();
    options.sourcePort = config.SourcePort();
    options.bindSource = config.BindSourcePort();
    return options;
}

namespace quorvel {

namespace {

// Display lines of vehicle identification and announcements: standard output, always.
void PrintLine(const std::string& line) { LOG<&NoPrefix>("%s", line.c_str()); }

// A numeric IPv4 or IPv6 address, an IPv6 one also with its zone index (host names are never
// looked up).
bool IsNumericAddress(const std::string& ip) {
    sockets::SocketAddress address;
    return sockets::ParseNumericAddress(ip, address);
}

int Run(const Config& config) {
    verboseLog = config.Verbose();

    if (config.SendVir()) {
        if (DoipChannel::PollVehicleIdentity(GetSocketOptions(config), config.Timeout_s(), PrintLine)) return 0;
        ReportFailure("no vehicle identification response from " + config.TargetIp());
        return -1;
    }
    if (config.ListenVam()) {
        if (DoipChannel::ListenVehicleAnnouncement(GetSocketOptions(config), config.Timeout_s(),
                                                   config.DiagTargetAddress(), PrintLine))
            return 0;
        ReportFailure("no matching vehicle announcement received");
        return -1;
    }

    // Nothing goes out unless the whole input is well-formed.
    const std::vector<uint8_t> request = ReadRequest(stdin);
    LOG<&LogDebugPrefix>("Quorvel: Input hexadecimal data: %s",
                         data2hex::ArrayToHexString<data2hex::NoSeparator>(request.data(), request.size()).c_str());
    if (!IsNumericAddress(config.TargetIp())) {
        ReportFailure("invalid IP address \"" + config.TargetIp() + "\" (numeric IPv4 or IPv6 expected)");
        return -1;
    }
    const uds::UdsOptions udsOptions = MakeUdsOptions(config);
    std::string failure;
    const int code = SendReceive(
        config,
        [&]() -> std::optional<uds::UdsResult> {
            DoipChannel channel(config.DiagSourceAddress(), config.DisconnectHook());
            // A restore waits for this entity's own announcements only.
            channel.setEntityAddress(config.DiagTargetAddress());
            if (!channel.Open(GetSocketOptions(config))) return std::nullopt;
            return uds::UDS__Send(udsOptions, channel, config.DiagTargetAddress(), request);
        },
        &failure);
    if (code != 0) ReportFailure(failure);
    return code;
}

int Body(int argc, const char* const* argv) {
    Config config;
    try {
        config = Config::Create(argc, argv);
    } catch (const std::exception& e) {
        printf("%s\n", e.what());
        fflush(stdout);
        // The configuration's own complaint (CLI11 has already written its errors there).
        if (e.what()[0] != '\0') ReportFailure(e.what());
        return -1;
    } catch (...) {
        printf("\n");
        fflush(stdout);
        return -1;
    }

    if (config.getVersion()) {
        fputs(VersionText().c_str(), stdout);  // flushed and checked on the way out
        return 0;
    }

    try {
        return Run(config);
    } catch (const std::exception& e) {
        LOG<&LogErrorPrefix>("%s", e.what());
        ReportFailure(e.what());
    } catch (...) {
        LOG<&LogErrorPrefix>("Quorvel: unknown failure");
        ReportFailure("unknown failure");
    }
    return -1;
}

}  // namespace

int Main(int argc, const char* const* argv) {
    // A peer that resets the connection must show up as a failed write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    STDIO_vGuardClosedStreams();
    const int code = Body(argc, argv);
    // The answer is the tool's result: an answer that could not be written is a failure.
    const char* reason = nullptr;
    if (!STDIO_boStdoutWritten(&reason)) {
        ReportFailure(std::string("cannot write to standard output") + (*reason != '\0' ? ": " : "") + reason);
        return -1;
    }
    return code;
}

}  // namespace quorvel
