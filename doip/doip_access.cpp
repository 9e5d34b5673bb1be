// The flasher's channel instance and its access functions, the trial connections and the
// hook runners.
#include <stdexcept>

#include "doip/doip_internal.h"
#include "logging/log.h"

namespace doip {
std::unique_ptr<FlasherChannel> flasherChannel;
std::mutex readLock;
std::mutex writeLock;
}  // namespace doip

std::atomic<bool> DOIPIF__boStopping{false};
DOIPIF_tstSettings DOIPIF__stSettings{};
uint8_t DOIPIF__u8ProtocolVersion = doip::kDefaultVersion;

void DOIPIF_vSetSettings(const DOIPIF_tstSettings& settings) { DOIPIF__stSettings = settings; }

namespace {

// The connect check of a restore: the connect hook, when one is set.
bool ConnectCheck() {
    if (DOIPIF__stSettings.connectHook.empty()) return true;
    return DOIPIF__boRunConnectHook();
}

// The TCP options of the flasher's channel.
sockets::SocketOptions ChannelOptions() {
    sockets::SocketOptions options;
    options.targetIp = DOIPIF__stSettings.targetIp;
    options.targetPort = DOIPIF__stSettings.targetPort;
    options.interface = DOIPIF__stSettings.interface;
    return options;
}

}  // namespace

namespace doip {

void FlasherChannel::SendDiagnostic(const uint8_t* data, size_t length, uint16_t targetAddress) {
    frame.clear();
    AppendDiagnosticMessage(frame, sourceAddress, targetAddress, data, length, version());
    TraceSent(frame.data(), frame.size());
    socket.write(static_cast<int>(frame.size()), frame.data());
}

DoipMessage ReceiveMessage(int timeoutMs) {
    std::lock_guard<std::mutex> guard(readLock);
    if (!flasherChannel) throw std::runtime_error("DoipChannel: no channel");
    // The timeout bounds only the wait for a message to begin; a message that has begun is read
    // to its end within the message limit.
    return flasherChannel->ReceiveDoip(timeoutMs, kMessageLimitMs);
}

void SendAlive() {
    std::lock_guard<std::mutex> guard(writeLock);
    try {
        if (!flasherChannel) throw std::runtime_error("DoipChannel: no channel");
        flasherChannel->SendAlive();
    } catch (const std::runtime_error& error) {
        LOG_vError("DoipChannel_SendAlive: error.what() %s", error.what());
    }
}

}  // namespace doip

bool DOIPIF__boReopenChannel() {
    std::unique_ptr<doip::FlasherChannel> channel(
        new doip::FlasherChannel(DOIPIF__stSettings.sourceAddress, &ConnectCheck, DOIPIF__u8ProtocolVersion));
    channel->setRestoreWindow([] { return DOIPIF__stSettings.p2ExtClientMs; });
    channel->setRetryDelay(DOIPIF__stSettings.routingActivationRetryDelay);
    channel->setKeepGoing([] { return !DOIPIF__boStopping.load(); });
    channel->setEntityAddress(DOIPIF__stSettings.physicalTargetAddress);
    channel->setTls(DOIPIF__stTls);
    if (!channel->Open(ChannelOptions())) return false;
    {
        std::scoped_lock both(doip::readLock, doip::writeLock);
        doip::flasherChannel.swap(channel);
    }
    return true;  // the previous channel (now in `channel`) is shut down here, outside the locks
}

bool DOIPIF__boTryCluster() {
    doip::DoipChannel trial(DOIPIF__stSettings.sourceAddress, nullptr, DOIPIF__u8ProtocolVersion);
    trial.setTls(DOIPIF__stTls);
    return trial.Open(ChannelOptions());
}

bool DOIPIF__boTestDatagram() {
    sockets::SocketOptions options;
    options.targetIp = DOIPIF__stSettings.targetIp;
    options.sourceIp = DOIPIF__stSettings.sourceIp;
    options.targetPort = DOIPIF__stSettings.targetPort;
    options.sourcePort = DOIPIF__stSettings.targetPort;
    options.bindSource = true;
    options.interface = DOIPIF__stSettings.interface;
    UdpSocket udp;
    const bool ok = udp.open(options);
    udp.close();
    return ok;
}

bool DOIPIF__boRunConnectHook() { return doip::RunHook(DOIPIF__stSettings.connectHook, DOIPIF__stSettings.targetIp) == 0; }

bool DOIPIF__boRunDisconnectHook() {
    const std::string& hook = DOIPIF__stSettings.disconnectHook;
    if (hook.empty()) return true;
    return doip::RunHook(hook, DOIPIF__stSettings.targetIp) == 0;
}
