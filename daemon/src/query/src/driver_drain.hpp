// The reading of the worker threads' own connections to the bus daemon while
// their threads do not use them.
//
// A worker thread asks the bus daemon about callers on a connection of its own
// (bus_driver.hpp). Such a connection owns no bus name, so no bus policy keeps
// other clients' messages off it: any user may send it unicast signals. Left
// unread between the thread's questions, they would wait at the bus daemon
// ahead of the next answer a check awaits. So one thread of the daemon's
// ("pexar-drain", started on first need, for the rest of the process's life)
// reads every such connection whenever its owner does not use it, and drops
// what it reads: nothing is installed to take a message there, and sd-bus
// drops what nothing takes. The owner takes its connection for each use of it
// (lock()) and hands it back after (unlock()).
//
// The drain thread reads a connection kDrainBatch messages at a time, then
// turns to the others, so that one flooded connection does not hold it from the
// rest. It reads only a connection ready for questions, and leaves one it
// finds closing or failing alone: its owner replaces it at its next use. So it
// never closes one nor moves it to another socket: sd-bus closes a connection's
// socket as its owner processes the close, and the descriptor number the owner
// reads for the socket's identity (sd_bus_get_fd, read without the lock)
// changes only on the owner's own thread.
#pragma once

#include <memory>

#include <systemd/sd-bus.h>

namespace pexar::daemon {

// Messages the drain thread reads from one connection before it turns to the others.
inline constexpr int kDrainBatch = 64;

struct DrainEntry;

// A connection handed to the drain thread while this object lives. Lockable:
// hold it for each use of the connection.
class DrainedConnection {
 public:
  // Hands `bus` to the drain thread, which is started when none runs yet. Where
  // that fails (no descriptor or thread to be had), the connection is read only
  // while its owner uses it, and the failure is logged.
  explicit DrainedConnection(sd_bus* bus);
  // Takes the connection back for good (waiting for a reading under way, if
  // any): from then on the drain thread never touches it, and it may be freed.
  ~DrainedConnection();
  DrainedConnection(const DrainedConnection&) = delete;
  DrainedConnection& operator=(const DrainedConnection&) = delete;

  // Takes the connection for one use: waits while the drain thread reads it
  // (kDrainBatch messages at most).
  void lock();
  // Hands it back: the drain thread reads whatever comes from now on, once the
  // connection is ready for questions (authenticated, its Hello answered) and
  // while it is open.
  void unlock();

 private:
  std::shared_ptr<DrainEntry> entry_;
};

}  // namespace pexar::daemon
