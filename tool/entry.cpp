#include "tool/entry.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "doip/wire/data2hex.h"
#include "logging/output_path.h"
#include "logging/trace.h"
#include "sockets/interface.h"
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
    options.interface = config.Interface();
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

// Opens the trace when one is asked for; a file that cannot be opened is told on standard
// error and the request goes out all the same.
void BeginTrace(const Config& config) {
    if (config.TraceFile().empty()) return;
    trace::Settings settings;
    settings.path = config.TraceFile();
    settings.limitBytes = static_cast<uint64_t>(config.TraceLimitMb()) << 20;
    settings.application = VersionText();
    while (!settings.application.empty() && settings.application.back() == '\n') settings.application.pop_back();
    settings.warn = [](const std::string& text) { LOG<&LogErrorPrefix>("%s", text.c_str()); };
    std::string error;
    if (!trace::Open(settings, &error)) {
        fprintf(stderr, "Quorvel: %s, running without a trace\n", error.c_str());
        fflush(stderr);
        return;
    }
    trace::CloseOnTerminationSignals();
}

// Closes the trace however the run ends.
struct TraceCloser {
    ~TraceCloser() { trace::Close(); }
};

int Run(const Config& config) {
    verboseLog = config.Verbose();
    // Nothing is written to an output path that is not a regular file, nor both outputs to one file.
    const std::vector<output_path::Output> outputs{{"the trace file", config.TraceFile(), false},
                                                   {"the key log", config.TlsKeylog(), false}};
    std::string why;
    const int refused = output_path::FirstRefused(outputs, &why);
    if (refused >= 0) {
        const output_path::Output& o = outputs[static_cast<size_t>(refused)];
        ReportFailure("refusing " + o.what + " \"" + o.path + "\": " + why);
        return -1;
    }
    BeginTrace(config);
    const TraceCloser closer;
    if (!config.Interface().empty()) {
        const std::string problem = sockets::InterfaceProblem(config.Interface(), config.TargetIp());
        if (!problem.empty()) {
            ReportFailure("--interface " + config.Interface() + ": " + problem);
            return -1;
        }
    }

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
    doip::TlsUse tls;
    if (config.Tls() != "off") {
        sockets::TlsSettings settings;
        settings.caFile = config.TlsCa();
        settings.certFile = config.TlsCert();
        settings.keyFile = config.TlsKey();
        settings.keylogFile = config.TlsKeylog();
        settings.peerName = config.TlsPeerName();
        std::string error;
        tls.context = sockets::TlsContext::Create(settings, error);
        if (!tls.context) {
            LOG<&LogErrorPrefix>("%s", error.c_str());
            ReportFailure(error);
            return -1;
        }
        tls.mode = config.Tls() == "on" ? doip::TlsUse::On : doip::TlsUse::Auto;
        tls.port = config.TlsPort();
    }
    std::string failure;
    const int code = SendReceive(
        config,
        [&]() -> std::optional<uds::UdsResult> {
            DoipChannel channel(config.DiagSourceAddress(), config.DisconnectHook());
            // A restore waits for this entity's own announcements only.
            channel.setEntityAddress(config.DiagTargetAddress());
            channel.setTls(tls);
            if (tls.context) tls.context->clearFailure();
            if (!channel.Open(GetSocketOptions(config))) {
                // A refused handshake is the reason, not a missing connection.
                if (tls.context && !tls.context->lastFailure().empty()) throw std::runtime_error(tls.context->lastFailure());
                return std::nullopt;
            }
            const sockets::TlsInfo negotiated = channel.tlsInfo();
            if (negotiated.used)
                LOG<&LogDebugPrefix>("Quorvel: TLS %s %s", negotiated.version.c_str(), negotiated.cipher.c_str());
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
