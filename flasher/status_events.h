// Status events of a flash run, published on the process-wide event bus so that an observer
// inside the process can follow the run. Each event type is an empty record; publishing
// with no listener does nothing.
#pragma once

#include "uds/uds_events.h"  // the engine's own events (UdsCommandTransmitted)

struct OpeningODXFile {};
struct FlashingStarted {};
struct FlashingFinished {};
struct FlashingFailed {};
// The archives are unpacked; what follows is the choice of the ODX-F file.
struct PackagesUnpacked {};
struct Initialized {};
struct ConfigurationFailed {};
struct ConnectCluster {};
struct ClusterConnected {};
struct ClusterDisconnected {};

void FLASH_NotifyOpeningODXFile();
void FLASH_NotifyFlashingStarted();
void FLASH_NotifyFlashingFinished();
void FLASH_NotifyFlashingFailed();
void FLASH_NotifyPackagesUnpacked();
void FLASH_NotifyInitialized();
void FLASH_NotifyConfigurationFailed();
void FLASH_NotifyCommandConnectCluster();
void FLASH_NotifyClusterConnected();
void FLASH_NotifyClusterDisconnected();
