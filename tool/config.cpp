/*
 * Turns the command line into a Config with CLI11: every option writes straight into its field, so
 * an option not given keeps the field's initial value, which capture_default_str also shows in the
 * help. Help and parse errors end in an empty std::runtime_error once the library has printed its
 * message. After parsing, the option handles kept as pointers tell what was given: --source_port
 * decides whether the source port is bound, --tls other than off demands --tls_ca, and the
 * addresses and target IP are demanded unless --request_vam, --listen_vam or --version is given.
 */
#include "tool/config.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <set>
#include <stdexcept>

Config Config::Create(int argc, const char* const* argv) {
    Config config;
    CLI::App app(
        "Send-Receive UDS command over DoIP\n"
        "The pdu data is expected on STDIN in space separated ASCII hex values.\n\n");
    app.set_help_flag("-h,--help", "Print this help message and exit");

    // The tool checks the required options itself: they are not required with --request_vam,
    // --listen_vam or --version.
    std::set<std::string> missing{"--source_address", "--target_address", "--target_ip"};

    // Handles are kept so that count() can tell after parsing whether the option was on the
    // command line, which the field alone cannot, since it starts at a default value.
    auto* sourceAddress = app.add_option("--source_address", config.diagSourceAddress, "DoIP address of tester");
    auto* targetAddress = app.add_option(
        "--target_address", config.diagTargetAddress,
        "DoIP address of ECU. If --listen_vam is used this parameter defines behavior 0:listen forever, "
        "0xFFFF:stop listening on any valid response, any other address:stop listening when valid "
        "response from this address is received.");
    auto* sourcePort = app.add_option("--source_port", config.sourcePort,
                                      "local TCP/UDP ports. If port is not defined, the system defined port is used");
    auto* targetIp = app.add_option("--target_ip", config.targetIp, "IP address of ECU to flash, IPv4 or IPv6 possible");
    app.add_option("--target_port", config.targetPort, "ECU TCP/UDP ports")->capture_default_str();
    app.add_option("--retries", config.retries, "number of retries")->capture_default_str();
    app.add_option("--timeout", config.timeout_s, "timeout in seconds for different operations")->capture_default_str();
    app.add_option("--disconnect_hook", config.disconnectHook, "This hook script is run if the cluster got disconnected");
    app.add_option("--p3_client", config.p3Client_ms, "p3_client timeout in milliseconds")->capture_default_str();
    app.add_option("--p2_server", config.p2Server_ms, "p2_server timeout in milliseconds")->capture_default_str();
    app.add_option("--p2_ext_server", config.p2ExtServer_ms, "p2_ext_server timeout in milliseconds")->capture_default_str();
    app.add_flag("--suppress_positive_response,--spr", config.suppressPositiveResponse,
                 "interpret timeout as positive response");
    auto* requestVam = app.add_flag("--request_vam", config.sendVir, "request Vehicle Identification");
    // --request_vam without --target_ip is a parse error, reported through the catch below.
    requestVam->needs(targetIp);
    auto* listenVam = app.add_flag("--listen_vam", config.listenVam, "listen Vehicle Announcement Message on source_port");
    auto* version = app.add_flag("--version", config.version, "print version and exit");
    app.add_flag("-v", config.verbose, "print extra debug informations to stderr");
    // DoIP over TLS (vehicle identification and announcements stay plain UDP).
    app.add_option("--tls", config.tls, "DoIP over TLS: off, on (TLS port only) or auto (plain first, TLS when required)")
        ->check(CLI::IsMember({"off", "on", "auto"}))
        ->capture_default_str();
    app.add_option("--tls_port", config.tlsPort, "TCP port of DoIP over TLS")->capture_default_str();
    auto* tlsCa = app.add_option("--tls_ca", config.tlsCa, "trust anchors (PEM) that verify the ECU's certificate chain");
    auto* tlsCert = app.add_option("--tls_cert", config.tlsCert, "the tester's certificate (PEM)");
    auto* tlsKey = app.add_option("--tls_key", config.tlsKey, "the key (PEM) of the tester's certificate");
    // Certificate and key come only together: either one alone fails parsing.
    tlsCert->needs(tlsKey);
    tlsKey->needs(tlsCert);
    app.add_option("--tls_keylog", config.tlsKeylog, "append the TLS session secrets to this file (NSS key-log format)");
    app.add_option("--tls_peer_name", config.tlsPeerName,
                   "the name the ECU's certificate must carry (its DNS names, or its common name where it has none); without it the certificate is checked on its chain only");
    app.add_option("--trace", config.traceFile, "write a pcapng capture of the DoIP messages of this run to this file");
    app.add_option("--trace_limit_mb", config.traceLimitMb, "size limit of the --trace file in MiB; recording stops there")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1048576u));
    app.add_option("--interface", config.interface,
                   "network interface (port) the ECU is on: every socket is bound to it, only announcements "
                   "arriving on it are taken, a link-local IPv6 target without zone is reached through it");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error message; its return code is dropped, and the empty
        // exception tells the caller to stop, also after a plain --help.
        app.exit(e);
        throw std::runtime_error("");
    }

    // Each given option is erased by its name, which must match the spelling used in missing.
    for (auto* given : {sourceAddress, targetAddress, targetIp}) {
        if (given->count() > 0) missing.erase(given->get_name());
    }
    // Without --source_port the field keeps 13400, but bindSourcePort stays false.
    config.bindSourcePort = sourcePort->count() > 0;
    // This is checked before the missing-option test and regardless of --version, so --version
    // --tls auto without --tls_ca still throws.
    if (config.tls != "off" && tlsCa->count() == 0)
        throw std::runtime_error("Config: --tls on and --tls auto need --tls_ca");

    // The set keeps its names sorted, so with none given the message lists
    // --source_address,--target_address,--target_ip; the help goes to stdout first.
    if (requestVam->count() == 0 && version->count() == 0 && listenVam->count() == 0 && !missing.empty()) {
        std::cout << app.help() << std::endl;
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ",") + name;
        // 200 bytes hold the prefix and all three names with room to spare.
        char text[200];
        snprintf(text, sizeof text, "Config: Missing required option(s): %s", names.c_str());
        throw std::runtime_error(text);
    }
    return config;
}
