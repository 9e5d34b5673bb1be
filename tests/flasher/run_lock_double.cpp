// The run lock of kestrum_flasher_double: its runs never reach an ECU, so they hold nothing and
// tests may start any number of them at once.
#include "flasher/run_lock.h"

bool LOCK_boClaimTarget() { return true; }
