// The flasher's channel instance and its access functions, the trial connections and the
// hook runners.
#include <stdexcept>

#include "doip/doip_internal.h"
#include "logging/log.h"

std::unique_ptr<FlasherChannel> doipChannel;
std::mutex g_doipRead;
std::mutex g_doipWrite;
std::atomic<bool> DOIPIF__boStopping{false};
DOIPIF_tstSettings DOIPIF__stSettings{};

void DOIPIF_vSetSettings(const DOIPIF_tstSettings& settings) { DOIPIF__stSettings = settings; }

namespace {

bool DoipChannel__ConnectHook() {
    if (DOIPIF__stSettings.connectHook.empty()) return true;
    return DOIP_RunConnectHook();
}

// The TCP options of the flasher's channel.
sockets::SocketOptions ChannelOptions() {
    sockets::SocketOptions options;
    options.targetIp = DOIPIF__stSettings.targetIp;
    options.targetPort = DOIPIF__stSettings.targetPort;
    return options;
}

}  // namespace

void FlasherChannel::SendDiagnostic(const uint8_t* data, size_t length, uint16_t targetAddress) {
    frame.clear();
    doip::AppendDiagnosticMessage(frame, sourceAddress, targetAddress, data, length, version());
    socket.write(static_cast<int>(frame.size()), frame.data());
}

namespace doip {

DoipMessage DoipChannel_ReceiveDoip(int timeoutMs) {
    std::lock_guard<std::mutex> guard(g_doipRead);
    if (!doipChannel) throw std::runtime_error("DoipChannel: no channel");
    // The timeout bounds only the wait for a message to begin; a message that has begun is read
    // to its end within the message limit.
    return doipChannel->ReceiveDoip(timeoutMs, kMessageLimitMs);
}

void DoipChannel_SendAlive() {
    std::lock_guard<std::mutex> guard(g_doipWrite);
    try {
        if (!doipChannel) throw std::runtime_error("DoipChannel: no channel");
        doipChannel->SendAlive();
    } catch (const std::runtime_error& error) {
        LOG_vError("DoipChannel_SendAlive: error.what() %s", error.what());
    }
}

}  // namespace doip

bool DoipChannel__Reopen() {
    std::unique_ptr<FlasherChannel> channel(new FlasherChannel(DOIPIF__stSettings.sourceAddress, &DoipChannel__ConnectHook));
    channel->setRestoreWindow([] { return DOIPIF__stSettings.p2ExtClientMs; });
    channel->setRetryDelay(DOIPIF__stSettings.routingActivationRetryDelay);
    channel->setKeepGoing([] { return !DOIPIF__boStopping.load(); });
    channel->setEntityAddress(DOIPIF__stSettings.physicalTargetAddress);
    if (!channel->Open(ChannelOptions())) return false;
    {
        std::scoped_lock both(g_doipRead, g_doipWrite);
        doipChannel.swap(channel);
    }
    return true;  // the previous channel (now in `channel`) is shut down here, outside the locks
}

bool DOIPIF__boTryCluster() {
    doip::DoipChannel trial(DOIPIF__stSettings.sourceAddress, nullptr);
    return trial.Open(ChannelOptions());
}

bool DOIP__boTestDatagram() {
    sockets::SocketOptions options;
    options.targetIp = DOIPIF__stSettings.targetIp;
    options.sourceIp = DOIPIF__stSettings.sourceIp;
    options.targetPort = DOIPIF__stSettings.targetPort;
    options.sourcePort = DOIPIF__stSettings.targetPort;
    options.bindSource = true;
    UdpSocket udp;
    const bool ok = udp.open(options);
    udp.close();
    return ok;
}

bool DOIP_RunConnectHook() { return doip::RunHook(DOIPIF__stSettings.connectHook.c_str(), DOIPIF__stSettings.targetIp.c_str()) == 0; }

bool DOIP_RunDisconnectHook() {
    const std::string& hook = DOIPIF__stSettings.disconnectHook;
    if (hook.empty()) return true;
    return doip::RunHook(hook.c_str(), DOIPIF__stSettings.targetIp.c_str()) == 0;
}
