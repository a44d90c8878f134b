// A child process that holds one bus connection of its own, for the daemon's
// benchmarks: as root or as another user, and doing something with that
// connection while told to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

namespace pexar::bench {

class ConnectedProcess {
 public:
  // What the process does while active, on a thread of its own: returns soon
  // after `stop` is set. Given the process's connection.
  using Activity = std::function<void(sd_bus* bus, const std::atomic<bool>& stop)>;

  // Forks a process that runs as `uid` (nothing: root), opens a connection to
  // the bus at `address` (one that takes descriptors, as sd-bus opens it by
  // default), and holds it until this object goes. Forked before this process
  // holds any bus socket, it holds none but its own; it keeps every other
  // descriptor this process holds at the time.
  ConnectedProcess(const std::string& address, std::optional<uid_t> uid, Activity activity = {});
  ~ConnectedProcess();
  ConnectedProcess(const ConnectedProcess&) = delete;
  ConnectedProcess& operator=(const ConnectedProcess&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Starts (true) or stops (false) the activity; returns once the process has.
  // Ends the benchmark when the process has ended.
  void active(bool on);
  // Ends the benchmark when the process has ended.
  void check_alive() const;

 private:
  pid_t pid_ = -1;
  int command_ = -1;
  int report_ = -1;
  std::string name_;
};

}  // namespace pexar::bench
