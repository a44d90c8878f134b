// Rows of the edit benchmark on the calls whose callers the daemon examines
// through copies of their descriptors: root's saves through a trusted program
// while uid 1000 floods the daemon with calls, and the time of one call that
// the daemon refuses after looking through a caller's sockets.
#pragma once

#include <string>

#include "trusted_program.hpp"

namespace pexar::bench {

// Root's SaveJson calls (through `trusted`, of `scene`) for `window_ms` while
// one process of uid 1000 floods the daemon on the bus at `address` with
// IsSmEnabled calls (identified_call_flood: 8,000 sockets, 16 connections not
// close-on-exec, 4 calls outstanding on each) and for as long while it does
// not, in `rounds` rounds whose order alternates. Prints each round and the
// whole; returns root's rate during the flood as a share of its rate alone
// over all rounds.
double flood_row(Editor& trusted, const std::string& address, const std::string& scene, int rounds, long window_ms);

// One SaveJson call of `scene`, on a new connection, by a process of uid 1000
// that holds 16,000 descriptors (UNIX sockets) opened before its bus socket, so
// that none of the first 1,024 sockets the daemon looks through is connected to
// the bus daemon; beside the same call by a process of uid 1000 that holds
// nothing else, refused by the caller rule without that search. `calls` of
// each, alternating; each answer is checked to be a refusal, and each of the
// loaded process's to be for what it holds (the daemon's log says why; a call
// refused for another reason is left out and counted). Prints both; returns
// the medians in ms.
struct RefusedCalls {
  double loaded_ms = 0, bare_ms = 0;
};
RefusedCalls refused_call_row(const std::string& address, const std::string& scene, int calls);

}  // namespace pexar::bench
