// Loads that processes of uid 1000 hold while a benchmark times root's calls
// beside them: descriptors, UNIX sockets, bus connections, and descriptors kept
// in flight at the bus daemon. Shared by the edit benchmark and the caller
// checks' benchmark, which run in the sandbox (scripts/sandbox/run) as root.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pexar::bench {

// Drops this process to uid 1000 for good; false on failure.
bool become_user_1000();

// What one load process holds while told to. Runs in that process, as uid 1000;
// a failure is thrown as std::runtime_error and ends the process, which its
// parent sees at once.
class Load {
 public:
  virtual ~Load() = default;
  // Takes hold of the load; returns how much it holds.
  virtual long take() = 0;
  virtual void release() = 0;
  // While held: the descriptors to wait on, and the work to do when one of them
  // is ready (a load that keeps pushing), given what poll() returned.
  virtual void wanted(std::vector<pollfd>&) {}
  virtual void ready(const std::vector<pollfd>&) {}
};

// Child processes of uid 1000, each with a load of its own that it takes hold
// of and lets go on command, and reports over a pipe when it has. Forked before
// the caller holds anything that the children must not inherit is fine: every
// descriptor of the parent's but the child's two pipes is closed in the child.
class UserLoad {
 public:
  using Maker = std::function<std::unique_ptr<Load>(int index)>;
  // `descriptor_limit` is set while still root (never past the hard limit), so
  // that uid 1000 keeps it; `make(i)` builds process i's load once it is uid 1000.
  UserLoad(int processes, rlim_t descriptor_limit, const Maker& make);
  ~UserLoad();
  UserLoad(const UserLoad&) = delete;
  UserLoad& operator=(const UserLoad&) = delete;

  // From now on, taking hold also waits until the bus daemon `bus` holds
  // `descriptors` more descriptors than before (less a few: its count before
  // may have caught a connection on its way), and letting go waits until it is
  // back at that count at most (both within minutes), so that a row timed next
  // meets the bus daemon as the load leaves it, and a load taken next finds
  // uid 1000's connections gone from the bus daemon's count per user.
  void watch_bus(pid_t bus, long descriptors);

  // Every process takes hold (true) or lets go (false); returns the sum of what
  // they hold once all have reported. Nothing to do when already so. Ends the
  // benchmark at once when a process ends or reports a failure, or when one
  // has not reported within minutes.
  long hold(bool on);
  bool held() const { return held_; }

  // Ends the benchmark when a load process has ended.
  void check_alive() const;

 private:
  struct Child {
    pid_t pid;
    int command, report;
  };
  long await_report(const Child& child) const;
  void await_bus(bool on) const;

  std::vector<Child> children_;
  bool held_ = false;
  long figure_ = 0;
  pid_t bus_ = -1;
  long bus_baseline_ = 0, bus_added_ = 0;
};

// `count` copies of one descriptor of /dev/null.
std::unique_ptr<Load> held_descriptors(int count);
// `count` UNIX sockets, in pairs connected to each other.
std::unique_ptr<Load> held_sockets(int count);
// `count` connections to the bus at `address`, authenticated and named (Hello
// answered), kept open and never read.
std::unique_ptr<Load> bus_connections(const std::string& address, int count);
// `count` connections to the bus at `address` that take descriptors, each
// sending its successor in the ring signals carrying `fds_per_message`
// descriptors (and 16 KiB of bytes, so that few messages fill the kernel's
// buffer towards the receiver) for as long as the bus daemon reads them; none
// reads what it is sent. The bus daemon stops reading a connection once the
// messages it sent hold as many descriptors as the daemon lets one connection
// keep in flight, so each keeps that many in the bus daemon's descriptor table.
std::unique_ptr<Load> descriptors_in_flight(const std::string& address, int count, int fds_per_message);
// A process of uid 1000 flooding the daemon with calls it identifies: `sockets`
// UNIX sockets held, and `connections` connections to the bus at `address`,
// their sockets not close-on-exec and below those sockets in descriptor order,
// each keeping `calls_each` IsSmEnabled calls outstanding. A bus socket kept
// across an exec is no connection of the process's own, so the daemon looks
// through every socket it examines of a caller (the first 1,024) at each call
// before it refuses it; as it then refuses the connection's later calls at
// once, a connection is closed once its calls are answered and a new one
// opened, until the load is let go (its calls answered first). Taking hold
// returns once every connection has had its first calls answered. `answered`
// (shared with the benchmark, in memory mapped shared) counts the answers.
std::unique_ptr<Load> identified_call_flood(const std::string& address, int sockets, int connections, int calls_each,
                                            std::atomic<long>* answered);

// A signal to `destination` whose body is `fds` descriptors (indexes 0 ...
// fds - 1 into those sent with it) and `padding` bytes, written out as the wire
// carries it (little-endian, serial 1).
std::string signal_with_descriptors(const std::string& destination, int fds, std::size_t padding);
// Sets the serial number of a message written out as above.
void set_message_serial(std::string& message, std::uint32_t serial);

// Limits of the bus daemon that bound what one user keeps in it: those set by
// its configuration file, dbus-daemon's built-in ones (the stock system bus's)
// for the rest.
struct BusLimits {
  long connections = 0;           // max_completed_connections
  long connections_per_user = 0;  // max_connections_per_user
  long message_fds = 0;           // max_message_unix_fds
  long incoming_fds = 0;          // max_incoming_unix_fds: held for one sending connection
  long outgoing_fds = 0;          // max_outgoing_unix_fds: queued for one receiving connection
  long descriptors = 0;           // the bus daemon's own descriptor limit (RLIMIT_NOFILE)
  std::vector<std::string> set_by_config;  // the names above that the configuration sets
  // One line: each limit and where it comes from.
  std::string describe() const;
};
BusLimits bus_limits(const std::string& config_path, pid_t bus);

// How many connections the in-flight load opens: the limit per user less
// `room` (uid 1000's other connections and a margin), fewer when the bus
// daemon, which holds `bus_descriptors` now, would otherwise come within 1,024
// descriptors of its own limit (it would then accept no connection).
int in_flight_connection_count(const BusLimits& limits, long bus_descriptors, int room);

// `n` with commas between thousands: 16,000.
std::string thousands(long n);

// Process `i`'s part of `total` spread over `processes`.
int share(int total, int processes, int i);

}  // namespace pexar::bench
