#include "pexar/daemon/platform_call.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <pexar/log/syslog.hpp>

#include "pexar/daemon/platform_threads.hpp"

namespace pexar::daemon {
namespace {

// What is known of each function's calls. Calls of one function are made one
// at a time, in the order they came: a call waits while an earlier call of its
// function is in flight and shares that call's wait. When that call returns, the
// next is made; when it outlives its wait, the function is stuck and every call
// waiting for it fails with it, as does every later call, until it returns.
struct FunctionCalls {
  bool in_flight = false;     // a call is being made and its caller still waits for it
  std::uint64_t next = 0;     // the turn the next call to come takes
  std::uint64_t serving = 0;  // the turn that is made next
  int stuck = 0;              // calls that outlived their wait and have not returned
};

struct StuckFunctions {
  std::mutex mu;
  std::condition_variable turn_cv;
  std::map<std::string, FunctionCalls, std::less<>> functions;
};

StuckFunctions& stuck() {
  static StuckFunctions* s = new StuckFunctions();  // used by left-behind threads until the process ends
  return *s;
}

PlatformThreads& call_threads() {
  static PlatformThreads* t = new PlatformThreads();  // its threads outlive every caller
  return *t;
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
                                 std::chrono::milliseconds limit, std::optional<std::uint32_t> user) {
  const std::string name(function);
  FunctionCalls* calls = nullptr;
  bool stuck_before = false;
  {
    std::unique_lock lock(stuck().mu);
    // Never erased: one entry per library function, and per user for those
    // called on a user's argument (at most one per user id that has called).
    calls = &stuck().functions[user ? name + "@" + std::to_string(*user) : name];
    stuck_before = calls->stuck > 0;
    if (!stuck_before) {
      const std::uint64_t turn = calls->next++;
      // A turn passed over belonged to a call that shared the wait of one that did not return.
      stuck().turn_cv.wait(lock, [&] { return calls->serving > turn || (!calls->in_flight && calls->serving == turn); });
      stuck_before = calls->serving > turn;
      if (!stuck_before) {
        calls->in_flight = true;
        ++calls->serving;
      }
    }
  }
  if (stuck_before) {  // logged outside the lock every call needs
    log_failure(who, name + " has not returned from an earlier call; the call is refused");
    return std::nullopt;
  }
  // Lets the next call of the function go ahead, or fail when this one is stuck.
  // Also when anything below throws: a turn never handed on would hold every
  // later call of the function for good.
  bool turn_passed = false;
  auto pass_turn = [calls, &turn_passed](bool abandoned) {
    turn_passed = true;
    std::lock_guard lock(stuck().mu);
    calls->in_flight = false;
    if (abandoned) {
      ++calls->stuck;
      calls->serving = calls->next;  // the waiting calls fail; none is made
    }
    stuck().turn_cv.notify_all();
  };
  struct PassOnUnwind {
    bool& passed;
    decltype(pass_turn)& pass;
    ~PassOnUnwind() {
      if (!passed) pass(false);
    }
  } pass_on_unwind{turn_passed, pass_turn};
  auto pending = std::make_shared<Pending>();
  const bool started = call_threads().run([pending, calls, call = std::move(call)] {
    const int r = call();
    std::lock_guard lock(pending->mu);
    pending->result = r;
    pending->done_cv.notify_one();
    if (pending->abandoned) {
      std::lock_guard stuck_lock(stuck().mu);
      --calls->stuck;
    }
  });
  if (!started) {
    pass_turn(false);
    log_failure(who, "no thread for " + name);
    return std::nullopt;
  }
  std::unique_lock lock(pending->mu);
  if (pending->done_cv.wait_for(lock, limit, [&] { return pending->result.has_value(); })) {
    const std::optional<int> result = pending->result;
    lock.unlock();
    pass_turn(false);
    return result;
  }
  pending->abandoned = true;
  pass_turn(true);  // under the call's lock: counted stuck before its thread can count it returned
  lock.unlock();
  const std::string waited = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                       : std::to_string(limit.count()) + " ms";
  log_failure(who, name + " did not return within " + waited + "; the call is refused and left to end by itself");
  return std::nullopt;
}

}  // namespace pexar::daemon
