/*
 * Keeps every command-line setting in file-local variables. CFG_enInit resets them to defaults,
 * binds each one to a CLI11 option, parses the arguments and checks the rules that span several
 * options. It then hands the values down as settings records to the ODX, UDS, DoIP and CAN
 * interface modules. The getters at the end only read these variables, so they give defaults until
 * CFG_enInit has run. The CAN FD option text is decoded later, on the first call to
 * CFG_pstGetCanFDOpts, and cached in llopts.
 */
#include "flasher/cfg.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <type_traits>

#include "doip/doipif.h"
#include "flasher/result.h"
#include "logging/log.h"
#include "logging/output_path.h"
#include "odx/odx.h"
#include "uds/uds.h"

namespace {

// Each of these variables is bound by reference to one option in CFG_enInit. It keeps the value
// set in CFG__vSetDefaultValues unless parsing overwrites it, and only the functions in this file
// can reach it.
std::string CFG__strCanChannel;
// Empty means CAN FD is off. Any other text is the raw "<mtu>:<tx_dl>:<tx_flags>" string, which is
// decoded only when CFG_pstGetCanFDOpts is called.
std::string CFG__strUseCanfd;
// These are 64 bits wide so that extended identifiers fit. Being unsigned, their options get
// CFG__NotNegative attached automatically.
uint64_t CFG__u64EcuRespId;
uint64_t CFG__u64TesterPhyReqId;
uint64_t CFG__u64TesterFuncReqId;
int32_t CFG__i32SeperationTimeUSec;
uint8_t CFG__u8CanPaddingByte;
// This is bound with add_flag, so it becomes true only when the flag is named.
bool CFG__boUseDynamicFlowControl;
int32_t CFG__i32TesterPresentCycleTimeMSec;
std::string CFG__strTesterSerialNum;
// Limited to -1..1000 by the option's Range check.
int32_t CFG__i32ConnectLoop;
std::string CFG__strTargetIp;
uint16_t CFG__u16TargetPort;
std::string CFG__strSourceIp;
uint32_t CFG__u32RoutingActivationRetryDelay;
uint8_t CFG__u8DoipVersion;
uint16_t CFG__u16DoIPSrcAddress;
uint16_t CFG__u16DoIPPhyTgtAddress;
uint16_t CFG__u16DoIPFuncTgtAddress;
std::string CFG__strOdxFilename;
std::string CFG__strSigFilename;
std::string CFG__strTestOdxFilename;
std::string CFG__strDatflashPath;
int32_t CFG__i32SecurityAccessDelayMSec;
// Limited to 0..4 by the option's Range check and read back through CFG_iGetECUResetMode.
int CFG__iEcuResetMode;
bool CFG__boUseEth;
bool CFG__boOnlyReadIdents;
bool CFG__boDisableComCtrl;
bool CFG__boDisableExtendedSession;
bool CFG__boDisableFinalSWCheck;
std::string CFG__LogFilename;
// Bound with add_flag to an int, so it counts occurrences: "-vv" gives 2. Values above 3 are
// rejected after parsing.
int CFG__iDebugLevel;
bool CFG__boPartialFlashDisabled;
bool CFG__boForceUpdate;
bool CFG__boDisableCheckPrgPreCond;
bool CFG__boDisableWritePrgDateAndTestSerial;
std::string CFG__strConnectHook;
std::string CFG__strDisconnectHook;
int32_t CFG__i32CompletionTimeSec;
// Each of these three defaults to -1 and is passed on unchanged to the UDS settings.
int CFG__iP3ClientMs;
int CFG__iP2ServerMs;
int CFG__iP2ExtServerMs;
// Restricted by IsMember to "auto", "always" or "never".
std::string CFG__strProgress;
std::string CFG__strReportFilename;
std::string CFG__strEvents;
// DoIP over TLS.
std::string CFG__strTls;
uint16_t CFG__u16TlsPort;
std::string CFG__strTlsCa;
std::string CFG__strTlsCert;
std::string CFG__strTlsKey;
std::string CFG__strTlsKeylog;
std::string CFG__strTlsPeerName;
std::string CFG__strTraceFilename;
// Range-checked to 1..1048576 MiB.
uint32_t CFG__u32TraceLimitMb;
std::string CFG__strInterface;

// The ECU's default address: a fixed unique-local IPv6 address.
const char* const CFG__DEFAULT_TARGET_IP = "fd00:4b53:5452::1014";

// Puts every setting back to its default so that each call to CFG_enInit starts from the same
// state. The defaults quoted in the help texts (0x77E, 0xAA, 0x0E80, 0x1014, 0xE400, 3496, 512)
// repeat these values by hand, so the two must be changed together.
void CFG__vSetDefaultValues() {
    CFG__strCanChannel = "canfd0";
    CFG__strUseCanfd.clear();
    CFG__u64EcuRespId = 0x77E;
    CFG__u64TesterPhyReqId = 0x714;
    CFG__u64TesterFuncReqId = 0x700;
    // -1 reaches the CAN interface as txStMinUs, which the option help calls disabled.
    CFG__i32SeperationTimeUSec = -1;
    CFG__u8CanPaddingByte = 0xAA;
    CFG__boUseDynamicFlowControl = false;
    CFG__i32TesterPresentCycleTimeMSec = 2000;
    CFG__strTesterSerialNum = "000000";
    // -1 disables the initial connection test, 0 loops endlessly, and 1..1000 limits the loops.
    CFG__i32ConnectLoop = -1;
    CFG__strTargetIp = CFG__DEFAULT_TARGET_IP;
    CFG__u16TargetPort = 13400;
    CFG__strSourceIp.clear();
    CFG__u32RoutingActivationRetryDelay = 500;
    CFG__u8DoipVersion = 2;
    CFG__u16DoIPSrcAddress = 0x0E80;
    CFG__u16DoIPPhyTgtAddress = 0x1014;
    CFG__u16DoIPFuncTgtAddress = 0xE400;
    CFG__strOdxFilename.clear();
    CFG__strSigFilename.clear();
    CFG__strTestOdxFilename.clear();
    CFG__strDatflashPath = "/Orvanware/ECUs/Schalttafeleinsatz/datflash";
    CFG__i32SecurityAccessDelayMSec = 0;
    CFG__iEcuResetMode = 1;
    CFG__boUseEth = false;
    CFG__boOnlyReadIdents = false;
    CFG__boDisableComCtrl = false;
    CFG__boDisableExtendedSession = false;
    CFG__boDisableFinalSWCheck = false;
    CFG__LogFilename.clear();
    CFG__iDebugLevel = 0;
    CFG__boPartialFlashDisabled = false;
    CFG__boForceUpdate = false;
    CFG__boDisableCheckPrgPreCond = false;
    CFG__boDisableWritePrgDateAndTestSerial = false;
    CFG__strConnectHook.clear();
    CFG__strDisconnectHook.clear();
    // 1800 s is 30 minutes; -1 is also accepted by the option's Range check.
    CFG__i32CompletionTimeSec = 1800;
    CFG__iP3ClientMs = -1;
    CFG__iP2ServerMs = -1;
    CFG__iP2ExtServerMs = -1;
    CFG__strProgress = "auto";
    CFG__strReportFilename.clear();
    CFG__strEvents.clear();
    CFG__strTls = "off";
    CFG__u16TlsPort = 3496;
    CFG__strTlsCa.clear();
    CFG__strTlsCert.clear();
    CFG__strTlsKey.clear();
    CFG__strTlsKeylog.clear();
    CFG__strTlsPeerName.clear();
    CFG__strTraceFilename.clear();
    // Taken from the header's constant so that it matches the "Default: 512" help text.
    CFG__u32TraceLimitMb = CFG_TRACE_LIMIT_MB_DEFAULT;
    CFG__strInterface.clear();
}

// llopts caches the decoded CAN FD options; b_isParsed records a successful decode so that later
// calls skip sscanf.
CFG_tstCanFdOpts llopts = {0, 0, 0};
bool b_isParsed = false;

// Rejects a negative number for an unsigned option, which the conversion would otherwise
// wrap around to a huge value for 64-bit options.
const CLI::Validator CFG__NotNegative(
    [](std::string& value) {
        // Skips leading blanks, so " -5" is still refused. An empty or all-blank value yields an
        // empty string, which CLI11 takes as passing, and the conversion then decides.
        const std::size_t first = value.find_first_not_of(" \t");
        return first != std::string::npos && value[first] == '-' ? std::string("negative value: " + value)
                                                                  : std::string();
    },
    "");

// Value options accept repetition (the last value wins); the dump reports the count.
template <typename T>
CLI::Option* CFG__addOption(CLI::App& app, const char* name, T& var, const char* help) {
    // take_last keeps the last of repeated values: "--can_channel a --can_channel b" leaves "b",
    // and the dump reports ValCnt:2.
    CLI::Option* opt = app.add_option(name, var, help)->take_last();
    // The check is chosen at compile time from T, so only unsigned-bound options such as the CAN
    // ids, ports and DoIP addresses get it. Signed options rely on their Range checks where they
    // have one.
    if constexpr (std::is_unsigned<T>::value) opt->check(CFG__NotNegative);
    return opt;
}

// Logs one line per option under its first long name. "-v" has no long name, so it is never
// listed.
void CFG__vDumpParameters(const CLI::App& app) {
    LOG_vDebug_1("Parameters:");
    for (const CLI::Option* opt : app.get_options()) {
        // The help and version options carry no setting and are skipped.
        if (opt == app.get_help_ptr() || opt == app.get_version_ptr()) continue;
        if (opt->get_lnames().empty()) continue;
        const std::string name = opt->get_lnames().front();
        const std::size_t count = opt->count();
        std::string line = "  Param:" + name;
        // A non-zero expected minimum marks an option that takes a value. Such options are listed
        // only when given, while flags are always listed, with Flag:false when absent.
        if (opt->get_expected_min() != 0) {
            if (count == 0) continue;
            // With exactly one occurrence, the first raw result is also the value that take_last
            // stored.
            if (count == 1) line += " Val:" + opt->results().front();
            else line += " ValCnt:" + std::to_string(count);
        } else {
            if (count == 0) line += " Flag:false";
            else if (count == 1) line += " Flag:true";
            else line += " FlagCnt:" + std::to_string(count);
        }
        // The line is passed as a "%s" argument, so a '%' in a user value is not read as a format.
        LOG_vDebug_1("%s", line.c_str());
    }
}

}  // namespace

// The lower modules get what they need of the settings as records of their own.
static void CFG__vHandDownSettings() {
    ODX_tstSettings odx;
    odx.datflashPath = CFG__strDatflashPath;
    odx.sigFilename = CFG__strSigFilename;
    ODX_vSetSettings(odx);

    // Value-initialised, so fields not set below start at zero or empty.
    UDS_tstSettings uds{};
    uds.ethernet = CFG__boUseEth;
    // The P2 server option feeds the field named p2ClientMs; CFG_iP2ClientMs reads the same
    // variable.
    uds.p2ClientMs = CFG__iP2ServerMs;
    uds.p2ExtClientMs = CFG__iP2ExtServerMs;
    uds.p3ClientMs = CFG__iP3ClientMs;
    uds.completionTimeSec = CFG__i32CompletionTimeSec;
    uds.debugLevel = CFG__iDebugLevel;
    uds.connectLoops = CFG__i32ConnectLoop;
    UDS_vSetSettings(uds);

    DOIPIF_tstSettings doip{};
    doip.targetIp = CFG__strTargetIp;
    doip.sourceIp = CFG__strSourceIp;
    doip.targetPort = CFG__u16TargetPort;
    doip.sourceAddress = CFG__u16DoIPSrcAddress;
    doip.physicalTargetAddress = CFG__u16DoIPPhyTgtAddress;
    doip.functionalTargetAddress = CFG__u16DoIPFuncTgtAddress;
    doip.protocolVersion = CFG__u8DoipVersion;
    doip.routingActivationRetryDelay = CFG__u32RoutingActivationRetryDelay;
    // The extended P2 value goes to the DoIP settings as well as to UDS.
    doip.p2ExtClientMs = CFG__iP2ExtServerMs;
    doip.testerPresentCycleMs = CFG__i32TesterPresentCycleTimeMSec;
    doip.connectHook = CFG__strConnectHook;
    doip.disconnectHook = CFG__strDisconnectHook;
    // "on" gives 1, "auto" gives 2, and anything else gives 0. IsMember lets only "off", "on" and
    // "auto" through.
    doip.tlsMode = CFG__strTls == "on" ? 1 : CFG__strTls == "auto" ? 2 : 0;
    doip.tlsPort = CFG__u16TlsPort;
    doip.tlsCaFile = CFG__strTlsCa;
    doip.tlsCertFile = CFG__strTlsCert;
    doip.tlsKeyFile = CFG__strTlsKey;
    doip.tlsKeylogFile = CFG__strTlsKeylog;
    doip.tlsPeerName = CFG__strTlsPeerName;
    doip.interface = CFG__strInterface;
    DOIPIF_vSetSettings(doip);

    CANIF_tstSettings can{};
    can.channel = CFG__strCanChannel;
    can.testerPhysicalId = CFG__u64TesterPhyReqId;
    can.testerFunctionalId = CFG__u64TesterFuncReqId;
    can.ecuResponseId = CFG__u64EcuRespId;
    // Decoded (and its decoding logged) when the first socket opens, as before.
    if (CFG_boUseCanFD()) can.canFdOptions = [] { return static_cast<const CANIF_tstCanFdOpts*>(CFG_pstGetCanFDOpts()); };
    can.dynamicFlowControl = CFG__boUseDynamicFlowControl;
    can.txStMinUs = CFG__i32SeperationTimeUSec;
    can.paddingByte = CFG__u8CanPaddingByte;
    can.testerPresentCycleMs = CFG__i32TesterPresentCycleTimeMSec;
    // Frame tracing is on exactly when a --trace file name was given.
    can.traceFrames = !CFG__strTraceFilename.empty();
    CANIF_vSetSettings(can);
}

// Runs defaults, option setup, parsing, the log-file check, setting the log file, the parameter
// dump, the cross-option checks and the hand-down, in that order. Each early return skips
// everything after it, so on any non-GO_ON result the lower modules receive no settings from this
// call.
CFG_tenInit CFG_enInit(int argc, char** argv, const char* version) {
    CFG__vSetDefaultValues();
    // Clears the cached CAN FD decode so that a second call cannot reuse options decoded from an
    // earlier command line.
    llopts = {0, 0, 0};
    b_isParsed = false;

    CLI::App app{"Flash ODX/PDX files over CAN or Ethernet"};
    app.set_help_flag("-h,--help", "print help");
    app.set_version_flag("--version", std::string(version), "Display program version information and exit");
    // A flag is set by naming it; "--read_idents=false" would otherwise be taken and still show
    // as set in the parameter dump.
    app.option_defaults()->disable_flag_override();

    // The length of the serial number is checked only after parsing: it must be exactly 6
    // characters.
    CFG__addOption(app, "--tester_serial_number", CFG__strTesterSerialNum, "6 byte tester serial number for fingerprint");
    // Signed, so no negative check is attached; the chained Range check bounds it to -1..1000
    // instead.
    CFG__addOption(app, "--connect_loop", CFG__i32ConnectLoop,
                   "initial connection test (0: endless, -1: disabled, 1-x: limited loops)")
        ->check(CLI::Range(-1, 1000));
    CFG__addOption(app, "--can_channel", CFG__strCanChannel, "can channel name to be used");
    CFG__addOption(app, "--use_canfd", CFG__strUseCanfd, "use CanFD, <mtu>:<tx_dl>:<tx_flags> link layer options");
    // Being uint64_t, this option gets CFG__NotNegative through CFG__addOption, so "-1" is refused
    // rather than wrapped.
    CFG__addOption(app, "--ecu_resp_id", CFG__u64EcuRespId, "can identifier for ECU response, std or ext\nDefault: 0x77E");
    CFG__addOption(app, "--tester_phy_req_id", CFG__u64TesterPhyReqId,
                   "can identifier for tester physical request, std or ext\nDefault: 0x714");
    CFG__addOption(app, "--tester_func_req_id", CFG__u64TesterFuncReqId,
                   "can identifier for tester functional request, std or ext\nDefault: 0x700");
    CFG__addOption(app, "--can_padding_byte", CFG__u8CanPaddingByte, "can padding byte used for iso-tp\nDefault: 0xAA");
    app.add_flag("--can_dynamic_flow_control", CFG__boUseDynamicFlowControl,
                 "enable support for dynamic flow control in iso/tp");
    CFG__addOption(app, "--tester_present_cycletime_msec", CFG__i32TesterPresentCycleTimeMSec,
                   "cycletime for sending tester present in ms (0 = disabled)")
        ->check(CLI::Range(-1, INT32_MAX));  // -1: disabled as well
    CFG__addOption(app, "--seperation_time_usec", CFG__i32SeperationTimeUSec,
                   "Separation time between two CAN frames (N_As/N_Ar) in us\nDefault: -1=Disabled");
    // -1: no waiting for answers that stay pending.
    CFG__addOption(app, "--completion_time_sec", CFG__i32CompletionTimeSec, "Time to complete UDS operation")
        ->check(CLI::Range(-1, INT32_MAX));
    CFG__addOption(app, "--p3_client", CFG__iP3ClientMs, "p3_client timeout in milliseconds");
    // P2 is kept in 16 bits: a larger value would wrap to a short timeout. -1: the client's own.
    CFG__addOption(app, "--p2_server", CFG__iP2ServerMs, "p2_server timeout in milliseconds")
        ->check(CLI::Range(-1, 65535));
    CFG__addOption(app, "--p2_ext_server", CFG__iP2ExtServerMs, "p2_ext_server timeout in milliseconds");
    app.add_flag("--use_eth", CFG__boUseEth,
                 "uses Ethernet interface if parameter given, uses can if parameter not given");
    CFG__addOption(app, "--target_ip", CFG__strTargetIp, "ip of ECU to flash, IPv4 or IPv6 possible");
    CFG__addOption(app, "--target_port", CFG__u16TargetPort, "port for Ethernet communication");
    CFG__addOption(app, "--source_ip", CFG__strSourceIp,
                   "ip which is used to send, IPv4 or IPv6 possible\nDefault: none");
    CFG__addOption(app, "--interface", CFG__strInterface,
                   "network interface (port) the ECU is on: every DoIP socket is bound to it, a link-local\n"
                   "IPv6 target without zone is reached through it\nDefault: none (the routing decides)");
    CFG__addOption(app, "--routing_activation_retry_delay", CFG__u32RoutingActivationRetryDelay,
                   "time between two routing activations in milliseconds");
    CFG__addOption(app, "--doip_version", CFG__u8DoipVersion, "doip version\nDefault: 2");
    CFG__addOption(app, "--source_address", CFG__u16DoIPSrcAddress, "DoIP address of tester\nDefault: 0x0E80");
    CFG__addOption(app, "--phy_target_address", CFG__u16DoIPPhyTgtAddress,
                   "DoIP physical address of ECU to flash\nDefault: 0x1014");
    CFG__addOption(app, "--func_target_address", CFG__u16DoIPFuncTgtAddress,
                   "DoIP functional address\nDefault: 0xE400");
    CFG__addOption(app, "--odx_file", CFG__strOdxFilename, "Force this ODX/ODX-F File to be flashed");
    CFG__addOption(app, "--sig_file", CFG__strSigFilename, "Use Signatures from this Filename");
    CFG__addOption(app, "--datflash_path", CFG__strDatflashPath, "Root path for ODX/PDX files");
    app.add_flag("--disable_partial_flash", CFG__boPartialFlashDisabled,
                 "flash every partition in the flashfile even if block versions are up to date.\n"
                 "reading of VW software block version numbers will be skipped");
    app.add_flag("--disable_prog_pre_cond", CFG__boDisableCheckPrgPreCond,
                 "disables checking the programming preconditions");
    app.add_flag("--disable_prog_date_serial", CFG__boDisableWritePrgDateAndTestSerial,
                 "disables writing of programming and tester serial");
    app.add_flag("--force_update", CFG__boForceUpdate,
                 "force flashing even if software version is up to date, also disables partial flashing");
    CFG__addOption(app, "--security_access_delay_msec", CFG__i32SecurityAccessDelayMSec,
                   "loader bugfix: msec to wait before security access");
    // Range(0, 4) matches the five reset modes listed in the help text; any other number is a
    // parse error.
    CFG__addOption(app, "--ECU_reset_mode", CFG__iEcuResetMode,
                   "reset mode to perform\n(0=No Reset, 1=11 01, 2=11 02, 3=11 01 no response required, "
                   "4=11 02 no response required)")
        ->check(CLI::Range(0, 4));
    app.add_flag("--disable_comm_ctrl", CFG__boDisableComCtrl, "Disable Communication Control and Control DTC Settings");
    app.add_flag("--disable_extended_session", CFG__boDisableExtendedSession,
                 "Disable jumping to extended session prior to programming and disables check programming "
                 "preconditions");
    app.add_flag("--disable_final_swcheck", CFG__boDisableFinalSWCheck,
                 "Disable checking if the Software Version and Block Number Versions match the ones from ODX file "
                 "after programming");
    CFG__addOption(app, "--connect_hook", CFG__strConnectHook,
                   "Run this hook script to detect if cluster is connected instead of vehicle identification request");
    CFG__addOption(app, "--disconnect_hook", CFG__strDisconnectHook,
                   "This hook script is run if the cluster got disconnected");
    app.add_flag("--read_idents", CFG__boOnlyReadIdents,
                 "This will only read identifications, but will not actually flash");
    CFG__addOption(app, "--test_odx_file", CFG__strTestOdxFilename, "Print Information parsed from the given ODX/ODX-F");
    CFG__addOption(app, "--logfile", CFG__LogFilename, "setup log filename\nDefault: stdout");
    CFG__addOption(app, "--progress", CFG__strProgress,
                   "live progress and end summary on standard error: auto (when it is a terminal), always or "
                   "never\nDefault: auto")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    CFG__addOption(app, "--report", CFG__strReportFilename, "write a JSON run report to this file when the run ends");
    CFG__addOption(app, "--events", CFG__strEvents,
                   "write the run's events as JSON lines as they happen, to this file or to an open descriptor "
                   "(fd:N)");
    // DoIP over TLS.
    CFG__addOption(app, "--tls", CFG__strTls,
                   "DoIP over TLS: off, on (TLS port only) or auto (plain first, TLS when the ECU requires it)\n"
                   "Default: off")
        ->check(CLI::IsMember({"off", "on", "auto"}));
    CFG__addOption(app, "--tls_port", CFG__u16TlsPort, "TCP port of DoIP over TLS\nDefault: 3496");
    CFG__addOption(app, "--tls_ca", CFG__strTlsCa, "trust anchors (PEM) that verify the ECU's certificate chain");
    CFG__addOption(app, "--tls_cert", CFG__strTlsCert, "the tester's certificate (PEM), for ECUs that authenticate testers");
    CFG__addOption(app, "--tls_key", CFG__strTlsKey, "the key (PEM) of the tester's certificate");
    CFG__addOption(app, "--tls_keylog", CFG__strTlsKeylog,
                   "append the TLS session secrets to this file (NSS key-log format, for Wireshark)");
    CFG__addOption(app, "--tls_peer_name", CFG__strTlsPeerName,
                   "the name the ECU's certificate must carry (its DNS names, or its common name where it has none); without it the certificate is checked on its chain only");
    CFG__addOption(app, "--trace", CFG__strTraceFilename,
                   "write a pcapng capture of the run's own DoIP messages or CAN frames to this file");
    CFG__addOption(app, "--trace_limit_mb", CFG__u32TraceLimitMb,
                   "size limit of the --trace file in MiB; recording stops there\nDefault: 512")
        ->check(CLI::Range(1u, 1048576u));
    // Each "v" adds one to the count: "-vvv" stores 3.
    app.add_flag("-v", CFG__iDebugLevel, "print extra debug informations to log, up to -vvv");

    try {
        // CLI11 reports help, version and bad input by throwing; the handlers below turn each into
        // a return code.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Prints the help, and the flush puts that text ahead of the return-code list written
        // through the logger.
        app.exit(e);
        std::cout.flush();
        std::string codes = "Return Codes:\n";
        // Lists only the result entries marked inHelp, as "%4d) text". Code 3 gives "   3) ...",
        // using the help text when there is one and the short text otherwise. A line longer than
        // the 128-byte buffer is cut off.
        for (const FLASH_tstResultText& entry : FLASH_astResultTexts) {
            if (!entry.inHelp) continue;
            char line[128];
            std::snprintf(line, sizeof line, "%4d) %s\n", entry.code, entry.help != nullptr ? entry.help : entry.text);
            codes += line;
        }
        // Written through the logger before LOG_SetFilename has run for this call.
        LOG_vFileText(codes);
        return CFG_INIT_STOP;
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        return CFG_INIT_STOP;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        // app.exit prints CLI11's error message; the caller gets FAILED.
        return CFG_INIT_FAILED;
    }

    // A FIFO would block the logger's open; a device or a folder takes no log. The log stays on
    // standard output then, and the run is refused.
    if (!CFG__LogFilename.empty()) {
        // Problem returns an empty string when the path is acceptable and otherwise the reason,
        // which is printed after the path.
        const std::string problem = output_path::Problem(CFG__LogFilename, true);
        if (!problem.empty()) {
            std::fprintf(stderr, "kestrum_flasher: refusing the log file \"%s\": %s\n", CFG__LogFilename.c_str(),
                         problem.c_str());
            std::fflush(stderr);
            // Returned before LOG_SetFilename, so the log file is never opened on this path.
            return CFG_INIT_REFUSED;
        }
    }
    // Called even with an empty name, which the help text gives as standard output.
    LOG_SetFilename(CFG__LogFilename);
    // Dumped after the log file is set so that the parameters land in the log, and before the
    // checks so that runs that fail are logged too.
    CFG__vDumpParameters(app);

    // Only the first rule that fails is reported; later ones are not checked.
    const char* failure = nullptr;
    if (CFG__iDebugLevel > 3) {
        failure = "Verbosity flag can be -v, -vv or -vvv\n";
    } else if (CFG__strTesterSerialNum.size() != 6) {
        failure = "The tester serial Number must be 6 Byte long\n";
    } else if (CFG__strTls != "off" && CFG__strTlsCa.empty()) {
        failure = "--tls on and --tls auto need --tls_ca (the ECU's certificate is always verified)\n";
    } else if (CFG__strTlsCert.empty() != CFG__strTlsKey.empty()) {
        failure = "--tls_cert and --tls_key go together\n";
    }
    if (failure != nullptr) {
        // The parameter dump is written first, so that it stands before the message.
        LOG_vFlush();
        // The message goes to standard output, after the flushed log lines.
        std::fputs(failure, stdout);
        std::fflush(stdout);
        return CFG_INIT_FAILED;
    }
    // Reached only when every check has passed, so the lower modules only ever get settings that
    // passed all checks.
    CFG__vHandDownSettings();
    return CFG_INIT_GO_ON;
}

// CAN FD counts as requested whenever the option text is non-empty, even if it later fails to
// decode.
bool CFG_boUseCanFD() { return !CFG__strUseCanfd.empty(); }
bool CFG_boUseDynamicFlowControl() { return CFG__boUseDynamicFlowControl; }

CFG_tstCanFdOpts* CFG_pstGetCanFDOpts() {
    // Returns the cache without decoding when it is already decoded, or the zeros when CAN FD is
    // off.
    if (b_isParsed || CFG__strUseCanfd.empty()) return &llopts;
    // Reads three small unsigned numbers into the byte-sized fields: "72:64:1" gives mtu 72, tx_dl
    // 64 and flags 1.
    const int n = std::sscanf(CFG__strUseCanfd.c_str(), "%hhu:%hhu:%hhu", &llopts.mtu, &llopts.tx_dl, &llopts.tx_flags);
    if (n == 3) {
        LOG_vDebug_1("CFG: mtu: %d, tx_dl: %d, flags: %d", llopts.mtu, llopts.tx_dl, llopts.tx_flags);
        b_isParsed = true;
    } else {
        LOG_vDebug_1("CFG: Unable to decode canfd options!");
    }
    return &llopts;
}

// The c_str pointers handed out by these getters refer into the variables themselves and stay
// valid until a later CFG_enInit changes them.
const char* CFG_pcGetCanChannel() { return CFG__strCanChannel.c_str(); }
uint64_t CFG_u64GetECURespId() { return CFG__u64EcuRespId; }
uint64_t CFG_u64GetTesterPhyReqId() { return CFG__u64TesterPhyReqId; }
uint64_t CFG_u64GetTesterFuncReqId() { return CFG__u64TesterFuncReqId; }
int32_t CFG_i32GetTxSTMinUSec() { return CFG__i32SeperationTimeUSec; }
uint8_t CFG_u8GetCanPaddingByte() { return CFG__u8CanPaddingByte; }
bool CFG_boIsUseEthRequest() { return CFG__boUseEth; }
bool CFG_boOnlyReadIdents() { return CFG__boOnlyReadIdents; }
int32_t CFG_i32GetTesterPresentCycleTimeMSec() { return CFG__i32TesterPresentCycleTimeMSec; }
// Only a positive cycle time enables tester present: 0 and -1 both mean off.
bool CFG_boTesterPresentEnabled() { return CFG__i32TesterPresentCycleTimeMSec > 0; }
int32_t CFG_i32CompletionTimeSec() { return CFG__i32CompletionTimeSec; }
uint16_t CFG_u16GetTargetPort() { return CFG__u16TargetPort; }
uint16_t CFG_u16GetDoIPSrcAddress() { return CFG__u16DoIPSrcAddress; }
uint16_t CFG_u16GetDoIPPhyTgtAddress() { return CFG__u16DoIPPhyTgtAddress; }
uint16_t CFG_u16GetDoIPFuncTgtAddress() { return CFG__u16DoIPFuncTgtAddress; }
uint8_t CFG_u8GetDoIPVersion() { return CFG__u8DoipVersion; }
uint32_t CFG_u32GetRoutingActivationRetryDelay() { return CFG__u32RoutingActivationRetryDelay; }
const char* CFG_pcGetTargetIP() { return CFG__strTargetIp.c_str(); }
const char* CFG_pcGetSourceIP() { return CFG__strSourceIp.c_str(); }
const char* CFG_pcGetConnectHook() { return CFG__strConnectHook.c_str(); }
const char* CFG_pcGetDisconnectHook() { return CFG__strDisconnectHook.c_str(); }
int CFG_iGetECUResetMode() { return CFG__iEcuResetMode; }
int32_t CFG_i32GetConnectLoopValue() { return CFG__i32ConnectLoop; }
int32_t CFG_i32GetSecurityAccessDelay() { return CFG__i32SecurityAccessDelayMSec; }
bool CFG_boComCtrlDisabled() { return CFG__boDisableComCtrl; }
bool CFG_boExtendedSessionDisabled() { return CFG__boDisableExtendedSession; }
bool CFG_boDisableFinalSWCheck() { return CFG__boDisableFinalSWCheck; }
bool CFG_boPartialFlashDisabled() { return CFG__boPartialFlashDisabled; }
bool CFG_boForceUpdate() { return CFG__boForceUpdate; }
bool CFG_boDisableCheckPrgPreCond() { return CFG__boDisableCheckPrgPreCond; }
bool CFG_boDisableWritePrgDateAndTestSerial() { return CFG__boDisableWritePrgDateAndTestSerial; }
// The string getters return copies, so callers may keep them past a later CFG_enInit.
std::string CFG_LogFilename() { return CFG__LogFilename; }
int CFG_iGetDebugLevel() { return CFG__iDebugLevel; }
std::string CFG_strGetOdxFilename() { return CFG__strOdxFilename; }
std::string CFG_strGetSigFilename() { return CFG__strSigFilename; }
std::string CFG_strGetTestOdxFilename() { return CFG__strTestOdxFilename; }
std::string CFG_strGetDatflashPath() { return CFG__strDatflashPath; }
const char* CFG_pcGetTesterSerialNumber() { return CFG__strTesterSerialNum.c_str(); }
int CFG_iP3ClientMs() { return CFG__iP3ClientMs; }
// Returns the P2 server variable under the client name, the same value handed down to UDS.
int CFG_iP2ClientMs() { return CFG__iP2ServerMs; }
int CFG_iP2ExtClientMs() { return CFG__iP2ExtServerMs; }
std::string CFG_strGetProgressMode() { return CFG__strProgress; }
std::string CFG_strGetReportFilename() { return CFG__strReportFilename; }
std::string CFG_strGetEventsTarget() { return CFG__strEvents; }
std::string CFG_strGetTlsMode() { return CFG__strTls; }
std::string CFG_strGetTraceFilename() { return CFG__strTraceFilename; }
std::string CFG_strGetTlsKeylog() { return CFG__strTlsKeylog; }
uint32_t CFG_u32GetTraceLimitMb() { return CFG__u32TraceLimitMb; }
const char* CFG_pcGetInterface() { return CFG__strInterface.c_str(); }
