#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <optional>

#include "pexar/client/client.hpp"
#include "session.hpp"

namespace pexar::client {

namespace detail {

namespace {

// The bus error of a failed call, under the method's transport context.
pexar::Error transport_failure(const bus::MethodDef& m, const bus::Error& e) {
  pexar::Error err = bus::to_error(e);
  if (!m.transport_context.empty()) err.context(std::string(m.transport_context));
  return err;
}

using Clock = std::chrono::steady_clock;

pexar::Error session_failure(int r, std::string_view what) {
  return bus::to_error(bus::Error::from_errno(-r, what)).context(kSessionContext);
}

// Drives the new connection until the bus has authenticated it and given it
// its unique name, so that a bus that never answers is found out here, within
// `timeout`, and not by the first call.
Result<void> wait_until_ready(sd_bus* b, std::chrono::microseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int r = sd_bus_is_ready(b);
    if (r < 0) return unexpected(session_failure(r, "failed to set up the bus connection"));
    if (r > 0) return ok();
    r = sd_bus_process(b, nullptr);
    if (r < 0) return unexpected(session_failure(r, "failed to set up the bus connection"));
    if (r > 0) continue;
    const auto now = Clock::now();
    if (now >= deadline)
      return unexpected(session_failure(-ETIMEDOUT, "no answer from the bus while setting up the connection"));
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    r = sd_bus_wait(b, static_cast<std::uint64_t>(left.count()) + 1);
    if (r < 0) return unexpected(session_failure(r, "failed to set up the bus connection"));
  }
}

}  // namespace

Session::~Session() {
  if (conn_) sd_bus_close(conn_.get());
}

// No request of the library carries a descriptor, and its connection takes
// none: the bus daemon refuses any message that would hand one to the process
// of its caller, whose bus sockets the daemon counts.
Result<Session> open_session(std::chrono::microseconds timeout) {
  auto conn = bus::Connection::open_system(bus::Descriptors::Refused);
  if (!conn) return unexpected(bus::to_error(conn.error()).context(kSessionContext));
  Session session(std::move(*conn));
  auto ready = wait_until_ready(session.connection().get(), timeout);
  if (!ready) return unexpected(std::move(ready).error());
  return session;
}

Result<bus::Value> invoke(Session& session, const bus::MethodDef& m, const bus::Values& args) {
  const std::string name(m.name);
  auto msg = session.connection().new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, name.c_str());
  if (!msg) return unexpected(transport_failure(m, msg.error()));
  for (const bus::Value& arg : args) {
    auto appended = msg->append_value(arg);
    if (!appended) return unexpected(transport_failure(m, appended.error()));
  }
  auto reply = session.connection().call(*msg, m.timeout);
  if (!reply) return unexpected(transport_failure(m, reply.error()));
  auto value = reply->read_value(m.out);
  if (!value) return unexpected(transport_failure(m, value.error()));
  return std::move(*value);
}

}  // namespace detail

// ---- the bus port ----

namespace {

// The scope of the calling thread: its depth and its connection, once opened.
struct ThreadScope {
  int depth = 0;
  std::optional<detail::Session> session;
  BusCounts counts;
};
thread_local ThreadScope t_scope;

Result<detail::Session> counted_session(const bus::MethodDef& m) {
  auto session = detail::open_session(std::min(m.timeout, kCallTimeout));
  if (session) ++t_scope.counts.connections;
  return session;
}

}  // namespace

Result<bus::Value> BusPort::call(const bus::MethodDef& m, const bus::Values& args) {
  ++t_scope.counts.calls;
  if (t_scope.depth == 0) {
    auto session = counted_session(m);
    if (!session) return unexpected(std::move(session).error());
    return detail::invoke(*session, m, args);
  }
  if (!t_scope.session) {
    auto session = counted_session(m);
    if (!session) return unexpected(std::move(session).error());
    t_scope.session.emplace(std::move(*session));
  }
  return detail::invoke(*t_scope.session, m, args);
}

void BusPort::enter_scope() { ++t_scope.depth; }

void BusPort::leave_scope() {
  if (--t_scope.depth == 0) t_scope.session.reset();
}

DaemonPort& daemon() {
  static BusPort port;
  return port;
}

BusCounts bus_counts() { return t_scope.counts; }
void reset_bus_counts() { t_scope.counts = {}; }

}  // namespace pexar::client
