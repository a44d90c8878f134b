// The library's port to the daemon over the system bus.
//
// Every request opens a new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// else the standard system socket), makes its method call on the calling
// thread, waits for the reply within the method's timeout and closes the
// connection on every path; requests made inside a `DaemonPort::Scope` on one
// thread share one connection instead, opened at the first of them and closed
// when the scope ends. Nothing is cached across scopes, nothing shared between
// threads, nothing retried and no lock taken, so any thread may call at any
// time: a plain thread, a worker of the host's thread pool, an event-loop
// thread, many at once.
#pragma once

#include <cstdint>

#include "pexar/client/port.hpp"

namespace pexar::client {

class BusPort final : public DaemonPort {
 public:
  Result<bus::Value> call(const bus::MethodDef& m, const bus::Values& args) override;
  // Public, so that a port that wraps this one can hand its scopes on.
  void enter_scope() override;
  void leave_scope() override;
};

// The port of the product; it holds no state of its own.
DaemonPort& daemon();

// What the port did on the calling thread since the last reset: method calls
// made and connections opened.
struct BusCounts {
  std::uint64_t calls = 0;
  std::uint64_t connections = 0;
};
BusCounts bus_counts();
void reset_bus_counts();

}  // namespace pexar::client
