// The sockets the bus daemon holds, and which process connected each: facts the
// kernel recorded at connect() and accept(), which no later timing changes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/error/error.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/proc/identity.hpp>

#include "descriptor_copies.hpp"

namespace pexar::daemon {

// What a socket connected through a listening socket sees at the other end: the
// credentials of the process that made the listener (at listen()) and the
// address it listens on. A listener's own SO_PEERCRED and address give the same.
inline bool same_credentials(const ucred& a, const ucred& b) {
  return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

struct PeerIdentity {
  ucred cred{};
  std::string address;  // the raw socket address (an abstract one starts with a NUL)

  friend bool operator==(const PeerIdentity& a, const PeerIdentity& b) {
    return same_credentials(a.cred, b.cred) && a.address == b.address;
  }
};

// The credentials and peer address of connected socket `socket`.
std::optional<PeerIdentity> peer_identity(int socket);

// This thread's connection `conn` to the bus daemon as the kernel shows it:
// its socket, the listener it came through (its peer identity), and the bus
// daemon's socket at its far end (asked of the socket diagnostics). Learnt once
// per connection.
struct OwnBusSocket {
  std::uint64_t inode = 0;
  PeerIdentity peer;
  std::uint64_t far_end = 0;
};
Result<OwnBusSocket> own_bus_socket(const bus::Connection& conn);

// The bus daemon's process: its /proc directory and a handle on it.
struct BusDaemonProcess {
  proc::ProcessDir dir;
  fs::UniqueFd pidfd;
};

// One reading of the bus daemon's descriptor table.
struct BusDaemonSockets {
  std::uint32_t pid = 0;                                     // the bus daemon's process
  std::vector<PeerIdentity> listeners;                       // its listeners, as a socket connected through each sees them
  std::vector<std::shared_ptr<SocketCopy>> listener_copies;  // copies of those listeners, in the same order
  // connecting pid -> the accepted sockets it holds (their inodes and numbers)
  std::unordered_map<std::uint32_t, std::vector<proc::HeldSocket>> opened_by;
  std::shared_ptr<const BusDaemonProcess> process;  // the process read
  std::unordered_set<std::uint64_t> held;                    // the inodes of every socket it held

  // The connections the bus daemon holds that process `pid` connected.
  std::size_t connections_of(std::uint32_t pid) const {
    auto it = opened_by.find(pid);
    return it == opened_by.end() ? 0 : it->second.size();
  }
};

// Of the connections that process `pid` opened in `reading`, those the bus
// daemon has dropped since. One its client let go of (closed, or shut down for
// writing) hangs up at the bus daemon's end, seen through a copy of the bus
// daemon's socket (copy_listed_socket), and is waited for until the bus daemon
// drops it. A client end the process closed stays open while a copy of it that
// this daemon took at an earlier check waits for a closing thread: until
// `wanted` are found dropped, this looks again as copies of `owner`'s (the
// process's) are closed, while any but its own are open, until `until` at
// most. Its own copies of the bus daemon's sockets are `owner`'s: the look is
// the caller's cost. It holds them all while it looks, and so waits for no
// place but the first: refused where there is none at once.
Result<std::size_t> let_go_since(const BusDaemonSockets& reading, std::uint32_t pid, std::size_t wanted,
                                 const CopyOwner& owner, std::chrono::steady_clock::time_point until);

// What reading the bus daemon's descriptors gave: the reading, or, where the
// kernel refuses copies of another process's descriptors, that error.
struct BusDaemonReading {
  std::shared_ptr<const BusDaemonSockets> sockets;
  std::optional<int> copies_refused;
};

// Reads which process connected each socket the bus daemon holds. The bus
// daemon is the process that holds the far end of `conn` (found once, among the
// process the bus names for "org.freedesktop.DBus", the one whose credentials
// `conn`'s listener carries, and their children; pinned by a handle). Each
// descriptor is listed through its link; a socket not seen before is copied
// once (copy_listed_socket) where the epoll instance the bus daemon waits on
// watches it: the one that watches the far end of `conn`, a socket no client
// holds, so that no instance a client sends it counts and no socket a client
// keeps in flight there is copied. Every socket not seen before is copied only
// where no instance watches that far end (a bus daemon without epoll). Its
// listeners are the listening UNIX stream sockets it holds made by root or by
// its own user (a client running as neither can pass it no such one). A
// connected UNIX stream socket it holds
// that is bound where one of those listeners is (the same file, or the same
// abstract address in the same network namespace: what a socket the listener
// accepted shares with it, and no other socket can have) counts for the pid
// that connected it (SO_PEERCRED: the process that called connect(), for the
// socket's life), until the bus daemon no longer holds it. Any other socket,
// such as a client's socket bound elsewhere and passed to it in a message,
// which carries the credentials of the listener it connected to, counts for
// no one. The reading taken is the first one begun after this call: any
// number of checks waiting together cost one reading.
Result<BusDaemonReading> read_bus_daemon_sockets(const bus::Connection& conn);

// Waits, until `deadline`, for the bus daemon to accept every connection
// waiting in the backlog of its listeners when this is called: when a listener
// is readable, a connection of this process's own is queued behind them and
// waited for until the bus daemon answers or closes it (the backlog is served in
// order). Nothing to do when no listener is known yet or none is readable.
Result<void> await_backlog_accepted(const bus::Connection& conn, std::chrono::steady_clock::time_point deadline);

// The bus daemon's listeners as a socket connected through each sees them, from
// its latest reading (taken now when there is none; just the listener of
// `conn` where the kernel refuses copies of the bus daemon's descriptors).
Result<std::vector<PeerIdentity>> bus_listeners(const bus::Connection& conn);

}  // namespace pexar::daemon
