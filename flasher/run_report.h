// The JSON run report: what a station script needs to judge a run without reading the log.
// Written once, at the end of the run, through a temporary file and a rename, so a reader
// sees either no report or a whole one.
#pragma once

#include <string>

#include "flasher/run_record.h"

namespace station {

constexpr int kReportSchemaVersion = 1;

// Meaning of a process exit status: the flasher's result texts, and the signal endings.
const char* resultText(int exitStatus);
// Name of the signal behind an exit status, or nullptr when the status is a result code.
const char* signalName(int exitStatus);

std::string reportJson(const RunFacts& facts);
// Writes all of text to the descriptor, going on after interruptions; false on an error.
bool writeAll(int fd, const std::string& text);
// Writes text to path atomically; on failure false with the reason in *error.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace station
