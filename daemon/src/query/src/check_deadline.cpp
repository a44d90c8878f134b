/*
 * Keeps one deadline per thread for a call's checks. The outermost CheckDeadline on a thread sets
 * it and clears it when destroyed, and nested ones leave it alone. Readers on a thread without a
 * deadline fall back to kCheckLimit from now.
 */
#include "pexar/daemon/check_deadline.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace pexar::daemon {
namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;

}  // namespace

CheckDeadline::CheckDeadline(std::chrono::steady_clock::time_point at) {
  // A nested guard owns nothing, so its destructor leaves the outer deadline in place.
  if (t_deadline) return;
  t_deadline = at;
  set_ = true;
}

CheckDeadline::~CheckDeadline() {
  if (set_) t_deadline.reset();
}

std::chrono::steady_clock::time_point CheckDeadline::get() {
  return t_deadline ? *t_deadline : std::chrono::steady_clock::now() + kCheckLimit;
}

std::chrono::microseconds CheckDeadline::left() {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(get() - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::microseconds(0));
}

Error CheckDeadline::ran_out(std::string_view waiting) {
  return Error::message("the call's time for its checks ran out " + std::string(waiting));
}

}  // namespace pexar::daemon
