// What the client's tests look at on a test bus beside the calls themselves:
// the connections the bus has, and the bus address this process uses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pexar::client::testing {

// The unique names of the bus's connections, the asking one left out; with
// `process`, only the connections of that process.
std::vector<std::string> connections(const std::string& address, pid_t process = 0);

// Waits, a bounded while, until the bus has exactly `n` connections (of
// `process`, when given); answers whether it got there. The bus sees a
// connection close a moment after the client has closed it.
bool settle_to(const std::string& address, std::size_t n, pid_t process = 0);

// Points DBUS_SYSTEM_BUS_ADDRESS at `address` for the life of the object.
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const std::string& address);
  ~ScopedBusAddress();
  ScopedBusAddress(const ScopedBusAddress&) = delete;
  ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

 private:
  std::string previous_;
  bool had_ = false;
};

}  // namespace pexar::client::testing
