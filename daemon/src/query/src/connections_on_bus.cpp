#include "connections_on_bus.hpp"

#include <time.h>
#include <unistd.h>

namespace pexar::daemon {

std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  static const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) / (1000000000 / hz);
}

ConnectionsOnBus& connections_on_bus() {
  static ConnectionsOnBus* on_bus = new ConnectionsOnBus();  // used by threads until the process ends
  return *on_bus;
}

ConnectionPids& connection_pids() {
  static ConnectionPids* pids = new ConnectionPids();  // used by threads until the process ends
  return *pids;
}

}  // namespace pexar::daemon
