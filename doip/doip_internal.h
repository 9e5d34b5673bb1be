// Internals of the flasher's DoIP transport, shared by its files and used by tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "doip/doip_events.h"
#include "doip/doipif.h"
#include "doip/wire/doip_channel.h"

// The flasher's channel: sends a diagnostic message from the caller's bytes through one frame
// buffer kept between requests (the same bytes on the wire as WriteDiagMessage).
class FlasherChannel : public doip::DoipChannel {
public:
    using doip::DoipChannel::DoipChannel;
    // Called under g_doipWrite, which also guards the frame buffer.
    void SendDiagnostic(const uint8_t* data, size_t length, uint16_t targetAddress);

private:
    std::vector<uint8_t> frame;
};

// Settings of the interface (DOIPIF_vSetSettings).
extern DOIPIF_tstSettings DOIPIF__stSettings;
// The flasher's one channel; replaced, closed and restored only under both locks.
extern std::unique_ptr<FlasherChannel> doipChannel;
extern std::mutex g_doipRead;   // held while a message is read from the channel
extern std::mutex g_doipWrite;  // held while something is written to the channel
// Set while the interface shuts down: a running restore gives up at its next attempt.
extern std::atomic<bool> DOIPIF__boStopping;

extern uint16_t DOIPIF_PhysicalTargetAddress;
extern uint16_t DOIPIF_FunctionalTargetAddress;

namespace doip {
// ReceiveDoip of doipChannel under g_doipRead (timeoutMs: the wait for a message to begin);
// its exceptions pass through.
DoipMessage DoipChannel_ReceiveDoip(int timeoutMs);
// SendAlive of doipChannel under g_doipWrite; errors are logged.
void DoipChannel_SendAlive();
}  // namespace doip

// Opens a new channel from the configuration and puts it in place of the old one.
bool DoipChannel__Reopen();
// Trial connection: a temporary channel, opened and dropped.
bool DOIPIF__boTryCluster();
// Trial UDP socket with the configured addresses and port.
bool DOIP__boTestDatagram();
// Hook scripts: true when the script exits with 0 (disconnect hook: also when none is set).
bool DOIP_RunConnectHook();
bool DOIP_RunDisconnectHook();

bool DOIP_boSendUDS(uint16_t target, const uint8_t* request, uint32_t length);
int DOIP_ReceiveUDS(uint8_t sid, uint32_t capacity, uint8_t* buffer, int timeoutMs);
bool DOIP_OnUdsReceived(const UdsMessage& message);
// From now on, answer waits of the calling thread end at once (as at their deadline) while
// `*flag` is set; nullptr: never. The tester-present thread uses it so that stopping it does
// not wait for the rest of the listening window after its last request.
void DOIP_vAbandonReceivesWhen(const std::atomic<bool>* flag);
// Wakes every answer wait, so that one whose abandon flag was just set ends.
void DOIP_vWakeReceivers();
bool DOIP_OnRestoreConnection(const DoIPRestoreConnection& event);

// Workers: read thread with the diagnostic-message router and the alive handler.
void DOIP_StartReadThread();
void DOIP_StopReadThread();
// Tester-present worker.
void DoIPTesterPresent_Init(unsigned cycleMs);
void DoIPTesterPresent_Start();
void DoIPTesterPresent_Stop();
// Stops the tester-present worker and its timer and removes its listeners (program end).
void DoIPTesterPresent_Shutdown();

// Back to the state at program start: workers stopped, listeners removed, channel deleted,
// queues emptied. Tests only.
void DOIPIF__vResetForTests();
