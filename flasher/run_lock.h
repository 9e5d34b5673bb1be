// One run per ECU: a run holds a lock on its target (the ECU it talks to) for its whole length,
// so that two runs started for one ECU, by a station script's mistake or a second operator,
// never drive it at the same time. The lock is an flock() on a file named after the target, in
// /run/lock (or /tmp where /run/lock cannot be written); the kernel releases it when the process
// ends, however it ends. A refused run names the holder as the kernel knows it (/proc/locks),
// never as a file says. A run that ends normally removes the file of its exclusive lock (a run
// that takes a removed file's lock tries again).
#pragma once

#include <cstdint>
#include <string>

// What a run talks to, as a text that names it for the lock and the log:
// DoIP: "doip <interface or *> <address> port <port> address 0x<logical address>";
// CAN: "can <channel> tx 0x<tester physical id> rx 0x<ECU response id>".
// Addresses are written in their canonical form (an IPv4-mapped address as IPv4); a zone
// ("fe80::1%eth0", or its index "fe80::1%2") stands for the interface, named by its name.
std::string LOCK_strDoipTarget(const std::string& interface, const std::string& ip, uint16_t port,
                               uint16_t logicalAddress);
std::string LOCK_strCanTarget(const std::string& channel, uint64_t physicalId, uint64_t responseId);

enum LOCK_tenResult : int {
    LOCK_TAKEN = 0,       // this process holds the target now
    LOCK_BUSY = 1,        // another run holds it (holder: its process ID, -1 when not known)
    LOCK_FAILED = 2,      // the lock file cannot be opened or locked (error: why)
};
// Takes the lock of `target` in `dir` (empty: /run/lock, or /tmp when that cannot be written)
// and keeps it until the process ends: exclusive, or `shared` with other shared holders. Calling
// it again for a target this process holds exclusively finds it busy with this process as the
// holder.
LOCK_tenResult LOCK_enTake(const std::string& target, const std::string& dir, long* holder, std::string* error,
                           bool shared = false);
// Path of the lock file of `target` in `dir` (empty: as above).
std::string LOCK_strPath(const std::string& target, const std::string& dir);

// The flasher's claim at start: with --interface over DoIP, checks that its sockets can be bound
// to it; then takes the lock of the configured target (over DoIP with an interface: the target
// address on any interface shared, and the target on this interface alone; without one: the
// target address alone). false (logged) ends the run as a configuration error.
bool LOCK_boClaimTarget();
