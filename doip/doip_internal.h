// Internals of the flasher's DoIP interface, shared by its files and used by tests: the
// channel and its locks (class style, namespace doip) and the interface's internal functions
// (DOIPIF__).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "doip/doip_events.h"
#include "doip/doipif.h"
#include "doip/wire/doip_channel.h"

namespace doip {

// The flasher's channel: sends a diagnostic message from the caller's bytes through one frame
// buffer kept between requests (the same bytes on the wire as WriteDiagMessage).
class FlasherChannel : public DoipChannel {
public:
    using DoipChannel::DoipChannel;
    // Called under writeLock, which also guards the frame buffer.
    void SendDiagnostic(const uint8_t* data, size_t length, uint16_t targetAddress);

private:
    std::vector<uint8_t> frame;
};

// The flasher's one channel; replaced, closed and restored only under both locks.
extern std::unique_ptr<FlasherChannel> flasherChannel;
extern std::mutex readLock;   // held while a message is read from the channel
extern std::mutex writeLock;  // held while something is written to the channel

// ReceiveDoip of the flasher's channel under readLock (timeoutMs: the wait for a message to
// begin); its exceptions pass through.
DoipMessage ReceiveMessage(int timeoutMs);
// SendAlive of the flasher's channel under writeLock; errors are logged.
void SendAlive();

}  // namespace doip

// Settings of the interface (DOIPIF_vSetSettings).
extern DOIPIF_tstSettings DOIPIF__stSettings;
// Protocol version of the channels opened from now on (set by DOIPIF_boInit).
extern uint8_t DOIPIF__u8ProtocolVersion;
// Set while the interface shuts down: a running restore gives up at its next attempt.
extern std::atomic<bool> DOIPIF__boStopping;

extern uint16_t DOIPIF_PhysicalTargetAddress;
extern uint16_t DOIPIF_FunctionalTargetAddress;

// TLS use of the flasher's channels, built from the settings by DOIPIF__boSetUpTls (at
// DOIPIF_boInit); what a channel learns in auto mode holds for every later channel.
extern doip::TlsUse DOIPIF__stTls;
// Builds the TLS context when TLS is on or auto; false with an error line when a file of it
// cannot be loaded.
bool DOIPIF__boSetUpTls();

// Opens a new channel from the settings and puts it in place of the old one.
bool DOIPIF__boReopenChannel();
// Trial connection: a temporary channel, opened and dropped.
bool DOIPIF__boTryCluster();
// Trial UDP socket with the configured addresses and port.
bool DOIPIF__boTestDatagram();
// Hook scripts: true when the script exits with 0 (disconnect hook: also when none is set).
bool DOIPIF__boRunConnectHook();
bool DOIPIF__boRunDisconnectHook();

// Files one received answer into the queue of its sender (listener of UdsMessage).
bool DOIPIF__boOnUdsReceived(const UdsMessage& message);
// From now on, answer waits of the calling thread end at once (as at their deadline) while
// `*flag` is set; nullptr: never. The tester-present thread uses it so that stopping it does
// not wait for the rest of the listening window after its last request.
void DOIPIF__vAbandonReceivesWhen(const std::atomic<bool>* flag);
// Wakes every answer wait, so that one whose abandon flag was just set ends.
void DOIPIF__vWakeReceivers();

// Workers: read thread with the diagnostic-message router and the alive handler.
void DOIPIF__vStartReadThread();
void DOIPIF__vStopReadThread();
// Tester-present worker.
void DOIPIF__vInitTesterPresent(unsigned cycleMs);
void DOIPIF__vStartTesterPresent();
void DOIPIF__vStopTesterPresent();
// Stops the tester-present worker and its timer and removes its listeners (program end).
void DOIPIF__vShutdownTesterPresent();

// Back to the state at program start: workers stopped, listeners removed, channel deleted,
// queues emptied. Tests only.
void DOIPIF__vResetForTests();
// The workers' part of it.
void DOIPIF__vResetWorkersForTests();
