// The flasher's download of one data file in this process, as the benchmarks measure it: its
// command line parsed, the UDS client and the transport started with cyclic tester present,
// programming session and security access with the simulator's SA2 program, then the
// RequestDownload / TransferData... / RequestTransferExit of the file, read as the flasher reads
// a package's data file, into RAM at 0x80000000. `measure` is handed the transfer to run (and
// time); false when the set-up failed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "flasher/cfg.h"
#include "logging/log.h"
#include "odx/odx_flashcmd.h"
#include "sim/sa2.h"
#include "uds/uds.h"

namespace bench {

inline bool FlasherDownload(std::vector<std::string> args, const std::string& path, uint32_t bytes,
                            const std::function<void(const std::function<bool()>&)>& measure) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    if (CFG_enInit(static_cast<int>(argv.size()), argv.data(), "bench") != 0) return false;
    // The lines the flasher writes without -v, as its main() sets it up.
    LOG_SetVerbosity(4 - CFG_iGetDebugLevel());
    bool ok = false;
    if (UDS_boInit() && UDS_boStartStream()) {
        UDS_boStartTesterPresentCyclicFunc();
        const auto& sa2 = ecusim::defaultSa2Program();
        if (UDS_enDiagnosticSessionControl(UDS_DIAG_SESSION_PROGRAMMING, UDS_SUPPRESS_POS_RESP_OFF) == UDS_RES_OK &&
            UDS_boDoSA2Access(sa2.data(), static_cast<uint32_t>(sa2.size()))) {
            std::string file = path;
            ODX_tstBlockData data{ODX_DATA_FILE, nullptr, &file[0], bytes};
            ODX_tstBlockReader reader;
            reader.pstData = &data;
            const UDS_tstChunkSource source = ODX_stChunkSourceOf<UDS_tstChunkSource>(&reader);
            measure([&] { return UDS_boDoTransferDataBlock(0x44, 0x00, 0x80000000u, bytes, source, bytes); });
            ok = true;
        }
        UDS_boStopTesterPresentCyclicFunc();
    }
    UDS_vDeinit();
    return ok;
}

}  // namespace bench
