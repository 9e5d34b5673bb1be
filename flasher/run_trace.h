// The run's pcapng trace (--trace): opened before the transport starts, closed once its
// traffic has stopped, named with its count in the run report.
#pragma once

// Opens the trace file when one is configured. A file that cannot be opened is told on
// standard error at once and in the log; the run goes on without a trace.
void RUNTRACE_vBegin(const char* banner);
// Writes what is queued and closes the file (idempotent), logs how many messages and frames
// it holds and hands the count to the run report.
void RUNTRACE_vEnd();
