// The time by which the caller checks of the call a thread serves are over.
// Every wait of a check (for a place of its copies, for the bus daemon to take
// the thread's own connection, to answer or to accept(), for the connection
// watch, for a reading another check has begun, for a connection let go of)
// ends there at most, so that a refusal reaches its caller within the call's
// limit, however many waits the check meets: no wait gets time past it, and one
// with no time left ends at once.
#pragma once

#include <chrono>
#include <string_view>

#include <pexar/error/error.hpp>

namespace pexar::daemon {

// How long the checks of one call may take from when the call came, at most:
// within the bus's 25 s call limit, with room for the reply.
inline constexpr std::chrono::seconds kCheckLimit{20};

// Sets this thread's deadline while it lives, unless one is set already (an
// inner scope keeps the outer one).
class CheckDeadline {
 public:
  explicit CheckDeadline(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + kCheckLimit);
  ~CheckDeadline();
  CheckDeadline(const CheckDeadline&) = delete;
  CheckDeadline& operator=(const CheckDeadline&) = delete;

  // This thread's deadline; kCheckLimit from now when none is set (so each
  // entry point of the checks sets one for its whole run: its waits share it).
  static std::chrono::steady_clock::time_point get();
  // The time left until it, at least 0.
  static std::chrono::microseconds left();
  // The error of a wait that the deadline ended, or that had no time left to
  // begin: "the call's time for its checks ran out " + `waiting` ("waiting for
  // the bus daemon's answer").
  static Error ran_out(std::string_view waiting);

 private:
  bool set_ = false;
};

}  // namespace pexar::daemon
