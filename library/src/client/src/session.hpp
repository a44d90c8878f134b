// The connection of the bus port's requests.
#pragma once

#include <chrono>
#include <utility>

#include <pexar/bus/bus.hpp>
#include <pexar/client/port.hpp>
#include <pexar/error/error.hpp>

namespace pexar::client::detail {

// The connection of one request or of one scope. It is closed without waiting
// to flush: by the time it goes its calls have been answered, failed or timed
// out, and a bus that stopped reading must not hold the caller.
class Session {
 public:
  explicit Session(bus::Connection conn) : conn_(std::move(conn)) {}
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  bus::Connection& connection() { return conn_; }

 private:
  bus::Connection conn_;
};

// A new system-bus connection, set up (authenticated and registered with the
// bus) within `timeout`; fails under "when initializing session".
Result<Session> open_session(std::chrono::microseconds timeout = kCallTimeout);

// One method call on an open connection: the reply of the method's type, or
// the bus error under the method's transport context.
Result<bus::Value> invoke(Session& session, const bus::MethodDef& m, const bus::Values& args);

}  // namespace pexar::client::detail
