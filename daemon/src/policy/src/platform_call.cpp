#include "pexar/daemon/platform_call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <pexar/log/syslog.hpp>

namespace pexar::daemon {
namespace {

// The functions with a call that outlived its wait and has not returned yet.
struct StuckFunctions {
  std::mutex mu;
  std::multiset<std::string, std::less<>> names;  // once per such call
};

StuckFunctions& stuck() {
  static StuckFunctions* s = new StuckFunctions();  // used by left-behind threads until the process ends
  return *s;
}

// One call, shared by the worker that waits and the thread that makes it.
struct Pending {
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<int> result;
  bool abandoned = false;  // the worker stopped waiting; the function is listed as stuck
};

void log_failure(std::string_view who, const std::string& text) {
  log::write_syslog(4, std::string(who) + ": " + text);
}

}  // namespace

std::optional<int> call_platform(std::string_view who, std::string_view function, std::function<int()> call,
                                 std::chrono::milliseconds limit) {
  const std::string name(function);
  {
    std::lock_guard lock(stuck().mu);
    if (stuck().names.count(name) > 0) {
      log_failure(who, name + " has not returned from an earlier call; the call is refused");
      return std::nullopt;
    }
  }
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, name, call = std::move(call)] {
      const int r = call();
      std::lock_guard lock(pending->mu);
      pending->result = r;
      pending->done_cv.notify_one();
      if (pending->abandoned) {
        std::lock_guard stuck_lock(stuck().mu);
        stuck().names.erase(stuck().names.find(name));
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_failure(who, "no thread for " + name + ": " + e.what());
    return std::nullopt;
  }
  std::unique_lock lock(pending->mu);
  if (pending->done_cv.wait_for(lock, limit, [&] { return pending->result.has_value(); })) return pending->result;
  pending->abandoned = true;
  {
    std::lock_guard stuck_lock(stuck().mu);
    stuck().names.insert(name);
  }
  const std::string waited = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                       : std::to_string(limit.count()) + " ms";
  log_failure(who, name + " did not return within " + waited + "; the call is refused and left to end by itself");
  return std::nullopt;
}

}  // namespace pexar::daemon
