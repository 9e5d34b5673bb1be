// The station output of kestrum_flasher_double: progress and run report follow the events of
// a real sequencer, which the double does not have, so they do nothing here.
#include "flasher/station.h"

bool STATION_boCheckOutputPaths() { return true; }
bool STATION_boOpenEvents() { return true; }
void STATION_vBegin(const char*) {}
void STATION_vRunEnding(int) {}
void STATION_vRunEnded() {}
void STATION_vTraceEnded(const std::string&, uint64_t, bool, bool) {}
