// Process-wide leveled logger of the flasher.
// Lines are formatted by the caller, queued, and written by a writer thread every 10 ms.
#pragma once

#include <string>

// Logging calls: printf format, message cut at 199 characters, filtered by verbosity.
void LOG_vError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LOG_vWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LOG_vInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LOG_vDebug_1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LOG_vDebug_2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LOG_vDebug_3(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Never filtered; severity 7 (blank tag).
void LOG_vFile(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text unchanged and unlimited in length, never filtered.
void LOG_vFileText(const std::string& text);
// Level := min(level, 6); lines of lower severity than the level are dropped.
void LOG_SetVerbosity(int level);
// Current level (for tests and callers that skip expensive formatting).
int LOG_iGetVerbosity();
// Replace the current logger by one writing to `name` (empty: standard output).
void LOG_SetFilename(const std::string& name);
// Write every queued line now (used before a process ends without normal exit).
void LOG_vFlush();
// Write every queued line and drop all later ones: the last act of a process that ends
// with _exit while other threads may still log.
void LOG_vClose();
// Queue `message` (if not nullptr) as an info line, write the queue and drop all later lines, in one step: no
// line of another thread can come between the closing line and the close.
void LOG_vCloseWith(const char* message);
// Observer of the logger for an in-process status display (one at a time; nullptr removes
// it). onError receives the message text (no header) of every error line accepted, on the
// logging thread. The write hooks run on the writer thread around each batch of lines
// written to standard output, so a display sharing the terminal can step aside. None of the
// three may log.
struct LOG_tstObserver {
    void (*onError)(const char* message);
    void (*beforeStdoutWrite)();
    void (*afterStdoutWrite)();
};
void LOG_vSetObserver(const LOG_tstObserver* observer);
// While set, lines are still filtered, formatted and shown to the observer as ever, but
// dropped instead of queued for the writer: for the fuzz targets, which run the formatting of
// every line on untrusted text and whose writing would only cost time.
void LOG_vSetDiscard(bool discard);
// True once a line could not be written to the log's destination (standard output or the
// log file; each such destination is reported on standard error once).
bool LOG_boOutputLost();
