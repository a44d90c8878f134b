// The threads that make the platform calls (named "pexar-platform"). One that has
// made its call waits a while for the next and is handed it (starting a thread
// costs more than the call itself); a job that finds none idle starts a new one.
// A thread stuck in a job never comes back, so a job is handed only to a thread
// that is waiting for one: one hung function holds its own thread, never the
// jobs of other functions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pexar::daemon {

class PlatformThreads {
 public:
  // `keep`: how long a thread that has made its call waits for the next before it ends.
  explicit PlatformThreads(std::chrono::milliseconds keep = std::chrono::seconds(30)) : keep_(keep) {}
  // The threads outlive every caller: an object is never destroyed.
  PlatformThreads(const PlatformThreads&) = delete;
  PlatformThreads& operator=(const PlatformThreads&) = delete;

  // Hands `job` to an idle thread, which counts as busy from then on, or starts a
  // new thread for it. False when no thread could be started.
  bool run(std::function<void()> job);

  // The threads waiting for a job, less the jobs handed to them.
  std::size_t idle();

 private:
  void serve();

  const std::chrono::milliseconds keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace pexar::daemon
