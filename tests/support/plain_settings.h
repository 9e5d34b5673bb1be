// The settings records a flasher run without options hands down to the lower modules, for
// their tests, which build the records directly instead of parsing a command line.
#pragma once

#include "canif/canif.h"
#include "doip/doipif.h"
#include "uds/uds.h"

inline UDS_tstSettings plainUdsSettings() {
    UDS_tstSettings s{};
    s.ethernet = false;
    s.p2ClientMs = -1;  // not set: the engine's defaults, then the ECU's session answers
    s.p2ExtClientMs = -1;
    s.p3ClientMs = -1;
    s.completionTimeSec = 1800;
    s.debugLevel = 0;
    s.connectLoops = -1;  // no wait for the ECU
    return s;
}

inline CANIF_tstSettings plainCanifSettings() {
    CANIF_tstSettings s{};
    s.channel = "canfd0";
    s.testerPhysicalId = 0x714;
    s.testerFunctionalId = 0x700;
    s.ecuResponseId = 0x77E;
    s.dynamicFlowControl = false;
    s.txStMinUs = -1;
    s.paddingByte = 0xAA;
    s.testerPresentCycleMs = 2000;
    return s;
}

inline DOIPIF_tstSettings plainDoipSettings() {
    DOIPIF_tstSettings s{};
    s.targetPort = 13400;
    s.sourceAddress = 0x0E80;
    s.physicalTargetAddress = 0x1014;
    s.functionalTargetAddress = 0xE400;
    s.protocolVersion = 2;
    s.routingActivationRetryDelay = 500;
    s.p2ExtClientMs = -1;
    s.testerPresentCycleMs = 2000;
    return s;
}
