#include "bus_watch.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <pexar/bus/bus.hpp>

namespace pexar::client::testing {

namespace {
// Minutes, for a loaded machine and a sanitizer build: the limits only decide when
// to give up on a bus that does not answer.
constexpr auto kCallLimit = std::chrono::minutes(5);
}  // namespace

std::vector<std::string> connections(const std::string& address, pid_t process) {
  std::vector<std::string> out;
  auto conn = bus::Connection::connect(address);
  if (!conn) return out;
  const bus::CallTarget driver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
  auto names = bus::call_method<std::vector<std::string>>(*conn, driver, "ListNames", kCallLimit);
  if (!names) return out;
  const std::string self = conn->unique_name();
  for (auto& n : *names) {
    if (!n.starts_with(':') || n == self) continue;
    if (process > 0) {
      auto pid = bus::call_method<std::uint32_t>(*conn, driver, "GetConnectionUnixProcessID",
                                                 kCallLimit, n);
      if (!pid || *pid != static_cast<std::uint32_t>(process)) continue;  // gone meanwhile, or another's
    }
    out.push_back(std::move(n));
  }
  return out;
}

bool settle_to(const std::string& address, std::size_t n, pid_t process) {
  // Long enough for a loaded CI machine; the usual wait is a few milliseconds.
  const auto limit = std::chrono::steady_clock::now() + kCallLimit;
  for (;;) {
    if (connections(address, process).size() == n) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ScopedBusAddress::ScopedBusAddress(const std::string& address) {
  if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    had_ = true;
    previous_ = v;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

ScopedBusAddress::~ScopedBusAddress() {
  if (had_)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace pexar::client::testing
