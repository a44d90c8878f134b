// The time by which the caller checks of the call a thread serves are over.
// Every wait of a check (for a place of its copies, for the bus daemon to take
// the thread's own connection, to answer or to accept(), for the connection
// watch, for a reading another check has begun, for a connection let go of)
// ends there at most, however many waits the check meets: no wait gets time
// past it, and one with no time left ends at once. A wait it ends fails with
// ran_out, whatever it waited on. The refusal goes back through the bus
// daemon: it reaches the caller only if the bus daemon serves within the
// caller's own call limit, which counts from when the caller sent the call (a
// bus daemon stopped past that limit leaves the caller with its own time-out).
#pragma once

#include <chrono>
#include <string_view>

#include <pexar/error/error.hpp>

namespace pexar::daemon {

// How long the checks of one call may take from when the call came, at most:
// short of the 25 s that sd-bus and libdbus give a call by default, with room
// for the reply.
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
  // begin: "the call's time for its checks ran out " + `waiting` ("before the
  // bus daemon answered"), which the service takes for a transient failure.
  static Error ran_out(std::string_view waiting);

 private:
  bool set_ = false;
};

}  // namespace pexar::daemon
