// What a flashing station sees of a run besides the log and the exit code: live progress
// and an end summary on standard error when it is a terminal (--progress), and the JSON run
// report (--report). Fed by the run's events; the log, standard output and the exit code
// stay exactly as they are without it.
#pragma once

#include <cstdint>
#include <string>

// Checks the output paths once the command line is parsed and the log is open: a --report,
// --trace or --tls_keylog path that exists and is not a regular file, or that is the file of
// another output (the log, or standard output where the log goes, among them), is refused
// (false); a report folder that is missing or cannot be written is reported and the run goes
// on (true). Either says so in one line on standard error and in the log.
bool STATION_boCheckOutputPaths();
// Opens the --events stream once the command line is parsed: a target that exists and is not
// a regular file, or an "fd:N" that is no descriptor open for writing, is refused (false); a
// file that cannot be created is reported and the run goes on without the stream (true).
bool STATION_boOpenEvents();
// Starts following the run; call once after the command line is parsed.
void STATION_vBegin(const char* banner);
// The run ends with this exit status: freezes what was recorded and writes the report.
// Called from the one ending path (normal end or termination signal), before the shutdown.
void STATION_vRunEnding(int exitStatus);
// After the closing line: flushes the log and prints the summary on the terminal.
void STATION_vRunEnded();
// The run's trace is closed: its file and the messages and frames it holds. The report,
// already written when the run ended (with the count up to then), is written again with them.
void STATION_vTraceEnded(const std::string& path, uint64_t records, bool limitReached, bool failed);
