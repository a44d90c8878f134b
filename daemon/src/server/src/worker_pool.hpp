// Threads for method calls: a pool that grows up to a cap and shrinks when idle.
// A call that blocks (waiting for another call of the same daemon, say) never
// stops a further call from getting a thread of its own, until the cap is reached.
//
// Calls are queued per sender (a key) and served fairly: the senders with a call
// waiting take turns, one call each, and no sender has more than its share of
// calls running at once. One sender's flood of calls therefore waits in its own
// queue while every other sender's calls still get threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pexar::daemon {

class WorkerPool {
 public:
  // At most `max_threads` threads; at most `max_per_key` jobs of one key running at
  // once (0: no limit of its own, only the thread cap).
  explicit WorkerPool(std::size_t max_threads, std::size_t max_per_key = 0,
                      std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkerPool();  // waits for the running jobs; queued jobs that never started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind the other jobs of `key`. False when the job cannot run: the
  // pool is stopping, or no thread exists and none can be started.
  bool submit(const std::string& key, std::function<void()> job);
  bool submit(std::function<void()> job) { return submit(std::string(), std::move(job)); }

  std::size_t threads() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool ready = false;  // listed in ready_
  };

  void worker();
  // Starts one more thread when below the cap; false when none was started.
  bool start_thread();
  // Lists the lane as ready when it has a job waiting and room to run it.
  void make_ready(const std::string& key, Lane& lane);

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable gone_cv_;
  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;  // lanes whose turn comes, in order
  std::size_t max_threads_;
  std::size_t max_per_key_;
  std::chrono::milliseconds idle_limit_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pexar::daemon
