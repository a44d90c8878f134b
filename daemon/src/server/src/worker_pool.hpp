// Threads for method calls: a pool that grows up to a cap and shrinks when idle.
// A call that blocks (waiting for another call of the same daemon, say) never
// stops a further call from getting a thread of its own, until the cap is reached;
// calls beyond the cap wait in order for the next free thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pexar::daemon {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkerPool();  // waits for the running jobs; queued jobs that never started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the job cannot run: the pool is stopping, or no thread exists and
  // none can be started.
  bool submit(std::function<void()> job);

  std::size_t threads() const;

 private:
  void worker();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable gone_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_limit_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pexar::daemon
