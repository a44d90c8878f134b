// The daemon's own connections to the bus, given up at once when it stops.
//
// A thread of the daemon's can be held in a close that never returns (see the
// closing threads of the caller checks), and a process keeps its descriptor
// table, and with it its bus connections and the names they own, until its
// last thread has ended. So a stop first shuts down the socket of every
// connection of the daemon's own: the bus daemon drops each, and its names, at
// once, and a new daemon can take them whatever an old thread still waits on.
#pragma once

#include <pexar/bus/bus.hpp>

namespace pexar::daemon {

// A bus connection of the daemon's own, noted for the stop while it lives.
class OwnConnection {
 public:
  explicit OwnConnection(bus::Connection conn);
  ~OwnConnection();  // forgotten, then its duplicate closed
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;

  bus::Connection& connection() { return conn_; }
  const bus::Connection& connection() const { return conn_; }

 private:
  bus::Connection conn_;
  int fd_;  // a duplicate of the connection's socket, noted for the stop (-1: none)
};

// Shuts down the socket of every connection noted, and of every one noted from
// now on: the daemon is stopping. Never waits on anything but the other
// threads' noting and forgetting.
void shut_own_connections();

}  // namespace pexar::daemon
