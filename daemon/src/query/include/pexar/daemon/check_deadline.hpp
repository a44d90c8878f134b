// The time by which the caller checks of the call a thread serves are over.
// Every wait of a check (for a place of its copies, for the bus daemon, for a
// connection let go of) ends there at most, so that a refusal reaches its
// caller within the call's limit, however many waits the check meets.
#pragma once

#include <chrono>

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

  // This thread's deadline; kCheckLimit from now when none is set.
  static std::chrono::steady_clock::time_point get();
  // The time left until it, at least 0.
  static std::chrono::microseconds left();

 private:
  bool set_ = false;
};

}  // namespace pexar::daemon
