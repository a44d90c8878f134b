// One piece of work whose result serves every caller that needs it at the same
// time: a caller takes the result of the first run begun after it asked, so that
// any number of callers waiting together cost one run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include <pexar/daemon/check_deadline.hpp>
#include <pexar/error/error.hpp>

namespace pexar::daemon {

template <class T>
class SharedRuns {
 public:
  // The result of the first run of `run` begun after this call. Runs never
  // overlap: `run` is called by one caller at a time, without the lock held. A
  // failed run is the failure of the caller that ran it only; a caller still
  // waiting begins another. A caller waits for another's run until its thread's
  // CheckDeadline at most (a wait it ends fails with CheckDeadline::ran_out).
  template <class Run>
  Result<T> get(Run&& run) {
    const auto deadline = CheckDeadline::get();
    std::unique_lock lock(mu_);
    const std::uint64_t needed = begun_ + 1;
    while (done_ < needed) {
      if (running_) {
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && running_)
          return CheckDeadline::ran_out("before a reading under way for other checks ended");
        continue;
      }
      running_ = true;
      const std::uint64_t number = ++begun_;
      lock.unlock();
      Result<T> made = run();
      lock.lock();
      running_ = false;
      cv_.notify_all();
      if (!made) return made;
      latest_ = std::move(*made);
      done_ = number;
    }
    return latest_;
  }

  // The result of the latest run that succeeded (a default T before the first).
  T latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::uint64_t begun_ = 0;
  std::uint64_t done_ = 0;
  T latest_{};
};

}  // namespace pexar::daemon
