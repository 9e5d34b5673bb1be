// Unpacking every PDX archive below the flash-file root.
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/log.h"
#include "odx/odx.h"
#include "odx/ofman.h"
#include "odx/pdx.h"

void ODX_vAbandonUnpacking() { PDX_vAbandonUnpacking(); }

void ODX_UnpackAllPDX(const std::string& root) {
    LOG_vDebug_1("ODX: UnpackAllPDX in: %s", root.c_str());
    {
        // Runs sharing the datflash directory take turns here; each sees the others'
        // finished package directories, never their working directories.
        PDX_UnpackLock lock;
        PDX_vRemoveLeftoverWorkDirs();
        OFMAN_vInit();
        PDX_vForgetPackages();
        const uint16_t count = OFMAN_u16FindFiles(root, ".*.pdx$");
        // The search never looks inside working directories.
        std::vector<std::string> archives;
        for (uint16_t i = 0; i < count; ++i) archives.push_back(OFMAN_strGetODXFilePath(i));
        OFMAN_vDeinit();
        for (const std::string& archive : PDX_vecChoosePackages(archives)) PDX_boUnpack(archive);
    }
    // The system call, not the shell: nothing to wait for with signals ignored.
    ::sync();
    LOG_vDebug_1("ODX: sync file system: %d", 0);
}
