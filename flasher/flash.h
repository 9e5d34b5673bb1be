// The flash sequencer's run operations, called by the entry point.
#pragma once

#include "flasher/result.h"

// Initialises the UDS client and its transport; false on failure.
bool FLASH_boInit();
// Runs one flash session.
FLASH_tenResult FLASH_iMain();
// Shuts the UDS client down.
void FLASH_vDeinit();
// Before FLASH_vDeinit when a signal ends the run while it goes on on another thread: ends the
// hook scripts still running (their whole process groups) and an unpacking under way with its
// working folders, which would otherwise outlive the process.
void FLASH_vAbort();
// Parses the ODX-F file named by --test_odx_file and dumps its command list.
bool FLASH_boTestOdxFile();
