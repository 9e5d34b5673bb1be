// One network interface for all sockets of a run (--interface): a station with several benches
// on separate Ethernet ports, every ECU at the same address, reaches each bench through its own
// port instead of the one the kernel's routing would pick.
#pragma once

#include <string>

#include "sockets/flavor.h"

namespace sockets {

// Why `name` cannot carry the sockets of a run to `targetIp`, or empty when it can: the interface
// does not exist, binding a socket to it is not permitted, or the target's zone names another
// interface. Checked once at start, so that a run does not fail later at every connection.
std::string InterfaceProblem(const std::string& name, const std::string& targetIp);

// The target address as it is resolved: a link-local IPv6 address (unicast or multicast) without
// a zone gets the interface's; everything else, and any target when no interface is set, stays.
std::string ScopedTarget(const std::string& targetIp, const std::string& name);

// The index of the interface, 0 for none (empty name) or an unknown one.
unsigned InterfaceIndex(const std::string& name);

// Binds the socket to the interface (SO_BINDTODEVICE): it then sends only through it and receives
// only what arrives on it. Nothing to do for an empty name. false with an error line on failure.
bool BindToInterface(int fd, const std::string& name, const Flavor& flavor);

}  // namespace sockets
