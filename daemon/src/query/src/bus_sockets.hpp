// Which sockets of a process are connected to the bus daemon: examined through
// copies of the process's descriptors, or, where the kernel refuses those,
// through its UNIX socket diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

#include "identity_cache.hpp"

namespace pexar::daemon {

// What the sockets of a process connected to the bus daemon are: those it holds
// close-on-exec (opened by itself; one entry per socket, however many
// descriptors it holds it under), and the first descriptor of one it holds
// without (inherited across an exec).
struct HeldSearch {
  std::vector<HeldBusSocket> own;
  std::optional<int> kept;   // descriptor of a socket to the bus daemon that is not close-on-exec
  bool all_examined = true;  // false: the process holds more than kMaxExaminedSockets sockets
  // SearchFor::All: sockets held close-on-exec that are left out of `own`
  // because the bus daemon has not read all the process wrote to them (it has
  // not accepted the socket yet, or not taken in what was sent on it): their
  // connection may not have been named yet. Held all the same: a count from the
  // bus daemon's accepted sockets counts them, one from the connections it has
  // named does not.
  std::vector<HeldBusSocket> unread;
};

// The first socket of its own connected to the bus daemon (the identity), or all
// of them (the count of connections).
enum class SearchFor { First, All };

// Examines the first kMaxExaminedSockets sockets `process` holds, up to the first
// socket of its own connected to the bus daemon (SearchFor::First) or all of
// them (SearchFor::All). `conn`: this thread's own connection to the bus daemon,
// whose peer is the bus daemon's.
Result<HeldSearch> bus_sockets_held(const proc::ProcessDir& process, std::uint32_t owner, const bus::Connection& conn,
                                    SearchFor what);

// Whether the socket found at an earlier call is there still (see sender.cpp).
bool still_holds(const proc::ProcessDir& process, std::uint32_t owner, const bus::Connection& conn,
                 const HeldBusSocket& held);

// A handle (pidfd) on the process of `process`, confirmed to be that process
// (not a later one with its pid); -errno on failure.
int open_process_handle(const proc::ProcessDir& process);

}  // namespace pexar::daemon
