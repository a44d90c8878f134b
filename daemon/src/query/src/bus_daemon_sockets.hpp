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
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/error/error.hpp>

#include "descriptor_copies.hpp"

namespace pexar::daemon {

// What a socket connected to the bus daemon sees at the other end: the
// credentials of the process that made the bus daemon's listening socket and the
// address it listens on. A listener made by another process (another user's,
// say) has other credentials, and one made for another service by the same
// process (a service manager's) another address.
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

// The bus daemon as this thread's connection `conn` sees it at its peer.
Result<PeerIdentity> bus_peer(const bus::Connection& conn);

// One reading of the bus daemon's descriptor table.
struct BusDaemonSockets {
  PeerIdentity peer;                                         // the bus daemon as the reader's connection saw it
  std::vector<std::string> listener_addresses;               // addresses it accepts connections at
  std::vector<std::shared_ptr<SocketCopy>> listeners;        // copies of those listeners, in the same order
  std::unordered_map<std::uint32_t, std::size_t> opened_by;  // connecting pid -> accepted sockets it holds
  std::size_t descriptors = 0;                               // sockets it held when read

  // The connections the bus daemon holds that process `pid` connected.
  std::size_t connections_of(std::uint32_t pid) const {
    auto it = opened_by.find(pid);
    return it == opened_by.end() ? 0 : it->second;
  }
};

// What reading the bus daemon's descriptors gave: the reading, or, where the
// kernel refuses copies of another process's descriptors, that error.
struct BusDaemonReading {
  std::shared_ptr<const BusDaemonSockets> sockets;
  std::optional<int> copies_refused;
};

// Reads which process connected each socket the bus daemon holds that it
// accepted from one of its listeners (a listening socket of its own whose
// credentials are those `conn` sees at its peer). The bus daemon is the process
// the bus names for "org.freedesktop.DBus". Each descriptor is listed through its
// link; an accepted socket is copied once (copy_listed_socket) and its
// connecting pid (SO_PEERCRED: the process that called connect(), for the
// socket's life) kept by inode until the bus daemon no longer holds it; any
// other descriptor of the bus daemon's (it also holds descriptors that clients
// pass in messages) is never used. The reading taken is the first one begun
// after this call: any number of checks waiting together cost one reading.
Result<BusDaemonReading> read_bus_daemon_sockets(const bus::Connection& conn);

// Waits, until `deadline`, for the bus daemon to accept every connection
// waiting in the backlog of its listeners when this is called: when a listener
// is readable, a connection of this process's own is queued behind them and
// waited for until the bus daemon answers or closes it (the backlog is served in
// order). Nothing to do when no listener is known yet or none is readable.
Result<void> await_backlog_accepted(const bus::Connection& conn, std::chrono::steady_clock::time_point deadline);

// The addresses the bus daemon seen through `peer` accepts connections at, from
// its latest reading (taken now when there is none; just peer.address where
// the kernel refuses copies of the bus daemon's descriptors).
Result<std::vector<std::string>> bus_listener_addresses(const PeerIdentity& peer);

}  // namespace pexar::daemon
