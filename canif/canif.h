// CAN transport: UDS over ISO-TP sockets, cyclic tester present through the broadcast manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "uds/uds_transport.h"

// CAN FD link-layer options of the ISO-TP sockets.
struct CANIF_tstCanFdOpts {
    uint8_t mtu;
    uint8_t tx_dl;
    uint8_t tx_flags;
};

// What the CAN interface is told by the program's initialisation.
struct CANIF_tstSettings {
    std::string channel;  // network interface, e.g. "can0"
    uint64_t testerPhysicalId;
    uint64_t testerFunctionalId;
    uint64_t ecuResponseId;
    // CAN FD: the link-layer options, asked for when a socket opens; empty: classic CAN.
    std::function<const CANIF_tstCanFdOpts*()> canFdOptions;
    bool dynamicFlowControl;
    int32_t txStMinUs;             // -1: as the ECU asks
    uint8_t paddingByte;
    int32_t testerPresentCycleMs;  // 0 or less: no tester present
    bool traceFrames;              // the run is traced: every frame on the channel goes into it
};
void CANIF_vSetSettings(const CANIF_tstSettings& settings);

bool CANIF_boInit();                                                              // opens all sockets
void CANIF_vDeinit();                                                             // closes every open socket
bool CANIF_boSendUDS(IF_tenSocketType addressing, uint8_t* data, uint32_t length);  // one request
int CANIF_iReceive(uint8_t sid, uint8_t* buffer, uint32_t capacity, int timeout_ms);  // one answer, 0: none
void CANIF_vClearRxBuffer();                                                      // drops waiting answers
bool CANIF_boStartTesterPresentCyclicFunc(uint8_t* frame, uint32_t length);       // kernel-timed tester present
bool CANIF_boStopTesterPresentCyclicFunc();                                       // stops it
bool CANIF_boStartStream();                                                       // always true on CAN
// Periodic frame on any identifier and period (the tester present's general form).
bool CANIF_boStartCyclicMessage(uint32_t period_ms, uint64_t can_id, uint8_t* data, uint32_t length);
bool CANIF_boStopCyclicMessage(uint64_t can_id);
