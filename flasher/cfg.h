// Every setting of kestrum_flasher, parsed from the command line once by CFG_enInit.
#pragma once

#include <cstdint>
#include <string>

#include "canif/canif.h"

// CAN FD link-layer options decoded from --use_canfd ("<mtu>:<tx_dl>:<tx_flags>").
using CFG_tstCanFdOpts = CANIF_tstCanFdOpts;

// Outcome of the command line.
enum CFG_tenInit : int {
    CFG_INIT_GO_ON = 0,   // parsed: run
    CFG_INIT_STOP = 1,    // help or version printed: end with exit code 0
    CFG_INIT_FAILED = 2,  // configuration error
    CFG_INIT_REFUSED = 3, // an output path refused (said on standard error): end with exit code 2
};
CFG_tenInit CFG_enInit(int argc, char** argv, const char* version);

bool CFG_boUseCanFD();
bool CFG_boUseDynamicFlowControl();
CFG_tstCanFdOpts* CFG_pstGetCanFDOpts();
const char* CFG_pcGetCanChannel();
uint64_t CFG_u64GetECURespId();
uint64_t CFG_u64GetTesterPhyReqId();
uint64_t CFG_u64GetTesterFuncReqId();
int32_t CFG_i32GetTxSTMinUSec();
uint8_t CFG_u8GetCanPaddingByte();
bool CFG_boIsUseEthRequest();
bool CFG_boOnlyReadIdents();
int32_t CFG_i32GetTesterPresentCycleTimeMSec();
bool CFG_boTesterPresentEnabled();
int32_t CFG_i32CompletionTimeSec();
uint16_t CFG_u16GetTargetPort();
uint16_t CFG_u16GetDoIPSrcAddress();
uint16_t CFG_u16GetDoIPPhyTgtAddress();
uint16_t CFG_u16GetDoIPFuncTgtAddress();
uint8_t CFG_u8GetDoIPVersion();
uint32_t CFG_u32GetRoutingActivationRetryDelay();
const char* CFG_pcGetTargetIP();
const char* CFG_pcGetSourceIP();
const char* CFG_pcGetConnectHook();
const char* CFG_pcGetDisconnectHook();
int CFG_iGetECUResetMode();
int32_t CFG_i32GetConnectLoopValue();
int32_t CFG_i32GetSecurityAccessDelay();
bool CFG_boComCtrlDisabled();
bool CFG_boExtendedSessionDisabled();
bool CFG_boDisableFinalSWCheck();
bool CFG_boPartialFlashDisabled();
bool CFG_boForceUpdate();
bool CFG_boDisableCheckPrgPreCond();
bool CFG_boDisableWritePrgDateAndTestSerial();
std::string CFG_LogFilename();
int CFG_iGetDebugLevel();
std::string CFG_strGetOdxFilename();
std::string CFG_strGetSigFilename();
std::string CFG_strGetTestOdxFilename();
std::string CFG_strGetDatflashPath();
const char* CFG_pcGetTesterSerialNumber();
int CFG_iP3ClientMs();
int CFG_iP2ClientMs();
int CFG_iP2ExtClientMs();
// "auto", "always" or "never": when the live progress and end summary go to standard error.
std::string CFG_strGetProgressMode();
// File for the JSON run report (empty: none).
std::string CFG_strGetReportFilename();
// Where the run's events go as JSON lines: a file, "fd:N", or empty for nowhere.
std::string CFG_strGetEventsTarget();
// DoIP over TLS: "off", "on" or "auto".
std::string CFG_strGetTlsMode();
// File the TLS session secrets are appended to (--tls_keylog; empty: none).
std::string CFG_strGetTlsKeylog();
// File for the pcapng trace of the run's traffic (empty: none) and its size limit in MiB.
constexpr uint32_t CFG_TRACE_LIMIT_MB_DEFAULT = 512;
std::string CFG_strGetTraceFilename();
uint32_t CFG_u32GetTraceLimitMb();
// Network interface every DoIP socket is bound to (--interface; empty: none).
const char* CFG_pcGetInterface();
