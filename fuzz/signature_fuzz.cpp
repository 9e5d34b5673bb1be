// A signature file (--sig_file) read for the development or the series key type, directly
// and through the check-memory commands of the sample ODX-F document's command list (built
// for inputs that contain a signature element).
#include <cstdint>
#include <cstring>
#include <memory>

#include <libxml/xmlerror.h>

// An input frees some 250 KiB (most of it in the many short lines libxml2 and the log make of
// a malformed document's errors): 4 MiB still hold those of the last dozen inputs, and the
// allocator's memory stays in the cache (with 16 MiB an input took some 40% longer).
#define FUZZ_QUARANTINE_MB "4"
#include "fuzz/fuzz_support.h"
#include "odx/odx.h"
#include "odx/odx_internal.h"

using namespace fuzzsupport;

namespace {

fs::path Root() { return TempRoot() / "datflash"; }

void WalkCheckMemoryCommands() {
    for (int i = 0; i < 4 * ODX_MAX_BLOCKS + 8; ++i) {
        ODX_tstFlashcmdParam cmd;
        ODX_vGetNextOdxCommand(&cmd);
        if (cmd.enFlashCmd == ODX_CMD_FINISH || cmd.enFlashCmd == ODX_CMD_ERROR) return;
        if (cmd.enFlashCmd == ODX_CMD_CHECK_MEMORY && cmd.pu8Data != nullptr) Touch(cmd.pu8Data, cmd.u16SigLength);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The ODX-F document and its layers are the same for every input: opened once. Each input
    // rebuilds only the command list, which reads the signature file again. Every read of the
    // signature file searches the whole datflash directory for it, so the document and its
    // layer lie next to it in that one directory (the document's data is inside it, so no data
    // file is looked for in a package directory).
    static ODX__tsEcuVer rec{};
    static const bool opened = [] {
        WriteFile(Root() / "EV_ClusterUDS_001.odx", Fixture("odx/layer_cluster.odx"));
        const fs::path odxFile = Root() / "FL_5G0920320A_0221.odx-f";
        WriteFile(odxFile, Fixture("odx/flash_session.odx-f"));
        Configure({"--datflash_path", Root().string(), "--sig_file", "signatures.xml"});
        ODX_vInit();
        return ODX_boOpenOdxFile(odxFile.string(), rec);
    }();
    if (!opened) std::abort();

    WriteFile(Root() / "signatures.xml", data, size);
    // The key type (development or series signatures) comes from the input's length.
    const ODX_tenKeyType keyType = static_cast<ODX_tenKeyType>(size & 1);
    std::unique_ptr<char[]> buffer(new char[ODX_SIGNATURE_SIZE]());
    if (ODX__boReadSignature(buffer.get(), "App", keyType) && std::memchr(buffer.get(), '\0', ODX_SIGNATURE_SIZE) == nullptr)
        __builtin_trap();

    // Building the command list costs some twenty times the direct read. Without a FW-SIGNATURE
    // element no signature can be found and it fails the way it does for every such input; of
    // the others it is built for those whose length is a multiple of 32 (the same input always
    // takes the same path, and the fuzzer reaches it by changing the length).
    static const char kElement[] = "FW-SIGNATURE";
    if (size % 32 == 0 && memmem(data, size, kElement, sizeof kElement - 1) != nullptr) {
        if (ODX_boPrepareOdxCommandList(keyType)) WalkCheckMemoryCommands();
        ODX__vFreeFlashCmdList();
        ODX__vFreeSA2Key();
    }
    // libxml2 keeps a copy of the last error in a global (its message and file name copied):
    // an input with errors after one without would leave those copies allocated and make
    // libFuzzer run a leak scan of the input again. Freed here, as the next error would.
    xmlResetLastError();
    LOG_vFlush();
    return 0;
}
