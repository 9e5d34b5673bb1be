// The flasher's DoIP interface: the eight transport operations over a DoIP channel.
#pragma once

#include <cstdint>
#include <string>

#include "uds/uds_transport.h"

// What the DoIP interface is told by the program's initialisation.
struct DOIPIF_tstSettings {
    std::string targetIp;
    std::string sourceIp;                  // address the datagram test binds to
    uint16_t targetPort;                   // TCP and UDP
    uint16_t sourceAddress;                // the tester's logical address
    uint16_t physicalTargetAddress;        // the ECU's logical address
    uint16_t functionalTargetAddress;
    uint8_t protocolVersion;
    uint32_t routingActivationRetryDelay;  // ms
    int p2ExtClientMs;                     // restore window; negative: the default
    int32_t testerPresentCycleMs;          // 0 or less: no tester present
    std::string connectHook;               // empty: none
    std::string disconnectHook;            // empty: none
    // TLS of the channel: 0 off, 1 on (TLS port only), 2 auto (plain first, TLS when the
    // routing activation answers that it is required).
    int tlsMode = 0;
    uint16_t tlsPort = 3496;
    std::string tlsCaFile;                 // trust anchors of the ECU's certificate chain
    std::string tlsCertFile;               // the tester's certificate; empty: none
    std::string tlsKeyFile;                // its key
    std::string tlsKeylogFile;             // NSS key-log file; empty: none
    std::string tlsPeerName;               // name the ECU's certificate must carry; empty: none
    std::string interface;                 // every socket bound to it; empty: any
};
// Whether the last connection to the ECU used TLS, and what it negotiated.
struct DOIPIF_tstTlsInfo {
    bool used = false;
    std::string version;
    std::string cipherSuite;
    std::string peerSubject;    // the ECU's certificate (also of a refused handshake)
    std::string peerSha256;
    std::string failure;        // why the last handshake failed; empty: it did not
};
DOIPIF_tstTlsInfo DOIPIF_stTlsInfo();
void DOIPIF_vSetSettings(const DOIPIF_tstSettings& settings);
// What the tester-present worker sends once per cycle, on its own thread: the UDS engine's
// functional tester present, handed down when the engine binds this transport, so that it
// logs, times and reports the request like any other. nullptr: nothing is sent.
void DOIPIF_vSetTesterPresentRequest(void (*send)());

bool DOIPIF_boInit();
// Builds the TLS context from the settings at start (DOIPIF_boInit then uses it): false, with
// one error line, when a file of it cannot be used (missing, unreadable, an encrypted key, a
// key log that cannot be written). Nothing to do with TLS off.
bool DOIPIF_boPrepareTls();
void DOIPIF_vDeinit();
bool DOIPIF_boSendUDS(IF_tenSocketType addressing, uint8_t* data, uint32_t length);
int DOIPIF_iReceive(uint8_t sid, uint8_t* buffer, uint32_t capacity, int timeout_ms);
void DOIPIF_vClearRxBuffer();
// The frame is not sent: the worker sends the request set by DOIPIF_vSetTesterPresentRequest.
bool DOIPIF_boStartTesterPresentCyclicFunc(uint8_t* frame, uint32_t length);
bool DOIPIF_boStopTesterPresentCyclicFunc();
bool DOIPIF_boStartStream();
// true when the ECU answers a trial connection (or the connect hook succeeds).
bool DOIPIF_isClusterConnected();
