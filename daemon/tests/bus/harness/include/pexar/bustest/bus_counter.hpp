// Counts what crosses the bus, through a monitor connection (as root; the bus
// policy lets root monitor, as on the real system bus). Every method call is
// counted once and put down to a side by the connection that sent it:
//   - the daemon: its service connection and every connection that asks the bus
//     daemon who a sender is (GetConnectionUnixProcessID, GetConnectionUnixUser);
//   - the clients: every connection that calls the service;
// a connection counts as opened when its first call is seen.
//
//   BusCounter counter(bus_address, daemon_unique_name);
//   ... calls ...
//   BusTraffic t = counter.settle();   // everything sent before settle() is in
//
// Failures throw std::runtime_error.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

namespace pexar::bustest {

struct BusTraffic {
  long client_calls = 0;         // method calls of clients (to the service or the bus daemon)
  long client_connections = 0;   // client connections seen
  long daemon_calls = 0;         // method calls of the daemon (to the bus daemon)
  long daemon_connections = 0;   // daemon connections seen, its service connection included

  BusTraffic operator-(const BusTraffic& o) const {
    return {client_calls - o.client_calls, client_connections - o.client_connections,
            daemon_calls - o.daemon_calls, daemon_connections - o.daemon_connections};
  }
};

class BusCounter {
 public:
  BusCounter(const std::string& address, std::string daemon_name);
  ~BusCounter();
  BusCounter(const BusCounter&) = delete;
  BusCounter& operator=(const BusCounter&) = delete;

  // The counts once the monitor has seen everything the bus took before this call.
  BusTraffic settle();

 private:
  enum class Side { Unknown, Client, Daemon, Other };
  void run();
  void take(sd_bus_message* m);

  std::string address_;
  std::string daemon_name_;
  sd_bus* monitor_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable seen_;
  bool stop_ = false;
  bool lost_ = false;  // the monitor's connection failed
  long marks_seen_ = 0;
  long marks_sent_ = 0;
  std::map<std::string, Side, std::less<>> sides_;
  BusTraffic traffic_;
};

}  // namespace pexar::bustest
