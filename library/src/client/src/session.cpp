#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <systemd/sd-bus.h>

#include "call.hpp"

namespace pexar::client {

std::string reply_code_text(std::int32_t code) {
  switch (code) {
    case 1: return "io error";
    case 2: return "sync command error";
    case 4: return "invalid parameter";
    case 5: return "invalid dyn var data";
    case 6: return "invalid section changes data";
    default: return "unknown err code " + std::to_string(code);
  }
}

Result<void> map_status_reply(std::int32_t code, std::string_view reply_context) {
  if (code == 0) return ok();
  return unexpected(Error(SceneError::dbus_reply_failure(reply_code_text(code))).context(std::string(reply_context)));
}

namespace detail {

pexar::Error transport_failure(const Method& m, const bus::Error& e) {
  pexar::Error err = bus::to_error(e);
  if (m.transport_context != nullptr) err.context(m.transport_context);
  return err;
}

namespace {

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

Result<Session> open_session(std::chrono::microseconds timeout) {
  auto conn = bus::Connection::open_system();
  if (!conn) return unexpected(bus::to_error(conn.error()).context(kSessionContext));
  Session session(std::move(*conn));
  auto ready = wait_until_ready(session.connection().get(), timeout);
  if (!ready) return unexpected(std::move(ready).error());
  return session;
}

}  // namespace detail
}  // namespace pexar::client
