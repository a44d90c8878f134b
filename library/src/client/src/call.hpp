// The shapes that every client call is made of: the description of a method,
// the connection of one call and the ways a reply becomes a result.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pexar/bus/bus.hpp>
#include <pexar/client/client.hpp>
#include <pexar/error/error.hpp>

namespace pexar::client::detail {

// One daemon method as the client calls it.
struct Method {
  const char* name;               // D-Bus member
  const char* transport_context;  // over a failed call; nullptr: the bus error stays bare
  const char* reply_context;      // over a nonzero status reply (status calls only)
  std::chrono::microseconds timeout = kCallTimeout;
};

inline constexpr const char* kSessionContext = "when initializing session";

// The bus error of a failed call, under the method's transport context.
pexar::Error transport_failure(const Method& m, const bus::Error& e);

// The connection of one request. It is closed without waiting to flush: by
// the time it goes its calls have been answered, failed or timed out, and a
// bus that stopped reading must not hold the caller.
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

// One method call on an open connection: the reply read as `Reply`, or the
// bus error under the method's transport context.
template <class Reply, class... Args>
Result<Reply> invoke(Session& session, const Method& m, const Args&... args) {
  auto reply = bus::call_method<Reply>(session.connection(), bus::CallTarget{}, m.name, m.timeout, args...);
  if (!reply) return unexpected(transport_failure(m, reply.error()));
  if constexpr (std::is_void_v<Reply>) {
    return {};
  } else {
    return std::move(*reply);
  }
}

// A call on an open connection whose `i` reply is a status code, mapped under
// the method's reply context.
template <class... Args>
Result<void> invoke_status(Session& session, const Method& m, const Args&... args) {
  auto code = invoke<std::int32_t>(session, m, args...);
  if (!code) return unexpected(std::move(code).error());
  return map_status_reply(*code, m.reply_context);
}

// A call on a connection of its own, closed when the call returns.
template <class Reply, class... Args>
Result<Reply> call_once(const Method& m, const Args&... args) {
  auto session = open_session(std::min(m.timeout, kCallTimeout));
  if (!session) return unexpected(std::move(session).error());
  return invoke<Reply>(*session, m, args...);
}

// A call whose `i` reply is a status code.
template <class... Args>
Result<void> status_call(const Method& m, const Args&... args) {
  auto code = call_once<std::int32_t>(m, args...);
  if (!code) return unexpected(std::move(code).error());
  return map_status_reply(*code, m.reply_context);
}

// A call whose `i` reply is handed back unchanged.
template <class... Args>
Result<std::int32_t> number_call(const Method& m, const Args&... args) {
  return call_once<std::int32_t>(m, args...);
}

}  // namespace pexar::client::detail
