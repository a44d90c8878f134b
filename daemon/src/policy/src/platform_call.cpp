#include "pexar/daemon/platform_call.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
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

// The threads that make the calls. One that has made its call waits up to 30 s
// for the next and is handed it (starting a thread costs more than the call
// itself); a call that finds none idle starts a new one. A thread stuck in a
// call never comes back.
class CallThreads {
 public:
  bool run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > 0) {
        --idle_;
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, job = std::move(job)]() mutable {
        job();
        serve();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job, less the jobs handed to them
};

CallThreads& call_threads() {
  static CallThreads* t = new CallThreads();  // its threads outlive every caller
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
  const bool started = call_threads().run([pending, name, call = std::move(call)] {
    const int r = call();
    std::lock_guard lock(pending->mu);
    pending->result = r;
    pending->done_cv.notify_one();
    if (pending->abandoned) {
      std::lock_guard stuck_lock(stuck().mu);
      stuck().names.erase(stuck().names.find(name));
    }
  });
  if (!started) {
    log_failure(who, "no thread for " + name);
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
