// The CAN side of --trace: a raw CAN socket on the flasher's channel, read by a thread of its
// own, hands every frame on the bus to the trace (the flasher's frames and the ECU's, flow
// control, the broadcast manager's tester present; classic and FD). The kernel loops the
// frames of our ISO-TP and broadcast-manager sockets back to it. Only with a trace open.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "canif/canif_internal.h"
#include "canif/canif_sys.h"
#include "logging/log.h"
#include "logging/trace.h"

namespace {

int CANIF__iTraceSocket = -1;
std::atomic<bool> CANIF__boTraceStop{false};
std::thread CANIF__thTrace;

// Reads one frame (the socket's receive timeout bounds the wait) and hands it to the trace;
// false when none came.
bool CANIF__boTraceRead(int fd) {
    canfd_frame frame{};
    const ssize_t n = CANIF_stSys().read(fd, &frame, sizeof frame);
    if (n == static_cast<ssize_t>(CANFD_MTU)) {
        trace::CanFrame(frame.can_id, frame.len, frame.flags, true, frame.data);
    } else if (n == static_cast<ssize_t>(CAN_MTU)) {
        trace::CanFrame(frame.can_id, frame.len, 0, false, frame.data);
    } else {
        return n > 0;
    }
    return true;
}

// True when a frame waits to be read.
bool CANIF__boTraceWaiting(int fd) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tv{0, 0};
    return CANIF_stSys().select(fd + 1, &readable, nullptr, nullptr, &tv) > 0;
}

void CANIF__vTraceLoop(int fd) {
    // One system call per frame: the reader must keep up with a busy bus on a slow station.
    while (!CANIF__boTraceStop.load()) CANIF__boTraceRead(fd);
    // The frames already received (the ECU's last answer) still go into the trace.
    while (CANIF__boTraceWaiting(fd) && CANIF__boTraceRead(fd)) {
    }
}

}  // namespace

bool CANIF__boStartTrace(const char* channel) {
    if (!trace::Active() || CANIF__iTraceSocket != -1) return true;
    const CANIF_tstSys& sys = CANIF_stSys();
    const int fd = sys.socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        LOG_vWarning("CANIF: trace: no raw CAN socket: %s", std::strerror(errno));
        return false;
    }
    const int on = 1;
    // FD frames too; a kernel without CAN FD gives classic frames only.
    sys.setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    // Room for the frames of a burst while the reader is not scheduled (beyond the system's
    // limit where the process may, as root may).
    const int room = 4 << 20;
    if (sys.setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        sys.setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const timeval wait{0, 50000};  // the reader looks at its stop flag this often
    sys.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, channel, IFNAMSIZ - 1);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    if (sys.ioctl(fd, SIOCGIFINDEX, &ifr) < 0 ||
        (addr.can_ifindex = ifr.ifr_ifindex,
         sys.bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)) {
        LOG_vWarning("CANIF: trace: cannot listen on \"%s\": %s", channel, std::strerror(errno));
        sys.close(fd);
        return false;
    }
    CANIF__iTraceSocket = fd;
    CANIF__boTraceStop = false;
    CANIF__thTrace = std::thread(CANIF__vTraceLoop, fd);
    return true;
}

void CANIF__vStopTrace() {
    if (CANIF__iTraceSocket == -1) return;
    CANIF__boTraceStop = true;
    if (CANIF__thTrace.joinable()) CANIF__thTrace.join();
    CANIF_stSys().close(CANIF__iTraceSocket);
    CANIF__iTraceSocket = -1;
}
