// The files a program writes its results to (log, run report, trace, TLS key log). Each must
// be a regular file or not exist yet: opening a FIFO blocks until someone reads it, and a
// device or a folder swallows or refuses the data. No two outputs may be one file, however
// they are named (symbolic or hard links, "dir/../name"): each would destroy the other.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace output_path {

// The path a chain of symbolic links ends in, also when its last file does not exist yet; the
// path itself when it is no link. Empty for a loop.
std::string FollowLinks(std::string path);

// Why the path cannot take an output: it exists and is not a regular file. Empty otherwise (a
// missing folder or one that cannot be written is found when the file is opened).
// nullDeviceAccepted: the null device is accepted too. The log file takes it: it takes
// everything at once and keeps nothing, and stations name it to drop the log.
std::string Problem(const std::string& path, bool nullDeviceAccepted = false);

// Both name one file: the same device and inode where it exists, else the same folder (device
// and inode) and the same name in it.
bool SameFile(const std::string& a, const std::string& b);

// The file behind the path is the one standard output writes to.
bool IsStandardOutput(const std::string& path);

struct Output {
    std::string what;  // "the log file", "the trace file", ...
    std::string path;  // empty: this output is not asked for
    // Standard output stands for this output (path empty): another output may not be its file.
    bool standardOutput = false;
    bool nullDeviceAccepted = false;  // see Problem()
};

// The first output that is refused (-1: none), checked in order: its own Problem(), or that it is
// the file of an earlier one ("it is the log file"). *why receives the reason.
int FirstRefused(const std::vector<Output>& outputs, std::string* why);

// open(2) for writing that never blocks and opens only a regular file: opened with O_NONBLOCK
// (a FIFO that appeared at the path meanwhile), refused unless it is a regular file, then
// O_NONBLOCK cleared. -1 with the reason in *error.
int OpenRegular(const std::string& path, int flags, mode_t mode, std::string* error);

}  // namespace output_path
