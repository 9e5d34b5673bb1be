/*
 * Opens the trace before traffic starts and closes it afterwards, using the configured path and
 * size limit. A failed open is reported on standard error and in the log, and the run continues
 * without a trace. On close, the trace's path, record count, limit flag and failure flag are
 * passed to the station, which rewrites the run report with them.
 */
#include "flasher/run_trace.h"

#include <cstdio>
#include <string>

#include "flasher/cfg.h"
#include "flasher/station.h"
#include "logging/log.h"
#include "logging/trace.h"

namespace {
void WarnInLog(const std::string& text) { LOG_vWarning("%s", text.c_str()); }
}  // namespace

void RUNTRACE_vBegin(const char* banner) {
    const std::string path = CFG_strGetTraceFilename();
    // The ODX-F test mode talks to no ECU: nothing to trace.
    if (path.empty() || !CFG_strGetTestOdxFilename().empty()) return;
    trace::Settings settings;
    settings.path = path;
    // Widened to 64 bits before the shift, so 4096 MiB gives 4294967296 bytes rather than
    // overflowing 32 bits; 5 gives 5242880.
    settings.limitBytes = static_cast<uint64_t>(CFG_u32GetTraceLimitMb()) << 20;
    settings.application = banner;
    settings.warn = WarnInLog;
    std::string error;
    if (!trace::Open(settings, &error)) {
        std::fprintf(stderr, "FLASH: %s, running without a trace\n", error.c_str());
        std::fflush(stderr);
        LOG_vWarning("FLASH: %s, running without a trace", error.c_str());
        return;
    }
    LOG_vInfo("FLASH: Tracing to %s (limit %u MiB)", path.c_str(), static_cast<unsigned>(CFG_u32GetTraceLimitMb()));
}

void RUNTRACE_vEnd() {
    const trace::Summary summary = trace::Close();
    // With an empty path there is no trace file to name, so neither the log nor the report
    // changes.
    if (summary.path.empty()) return;
    LOG_vInfo("FLASH: Trace %s holds %llu messages and frames", summary.path.c_str(),
              static_cast<unsigned long long>(summary.records));
    STATION_vTraceEnded(summary.path, summary.records, summary.limitReached, summary.failed);
}
