// Threads for method calls: a pool that grows up to a cap and shrinks when idle.
// A call that blocks (waiting for another call of the same daemon, say) never
// stops a further call from getting a thread of its own, until the cap is reached.
//
// Calls are queued per sender (a key) and served fairly, in two levels: the users
// with a call waiting take turns, and within a user's turn that user's senders
// take turns, one call each; no sender has more than its share of calls running
// at once. A flood from many connections of one user therefore takes one user's
// turn, not one turn per connection, and one sender's flood waits in its own
// queue while every other sender's calls still get threads.
//
// A thread whose job has handed its result over counts as available from that
// moment: a caller that sends its next call as soon as it has its reply finds
// that thread, and a sequential caller is served by one thread.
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
  // One call: `run` does the work while its thread counts as busy; `hand_over`,
  // when given, runs next, with the thread counted as available again, and hands
  // the result on (it must not block).
  struct Job {
    std::function<void()> run;
    std::function<void()> hand_over = {};
  };

  // At most `max_threads` threads; at most `max_per_key` jobs of one key running at
  // once (0: no limit of its own, only the thread cap).
  explicit WorkerPool(std::size_t max_threads, std::size_t max_per_key = 0,
                      std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkerPool();  // waits for the running jobs; queued jobs that never started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind the other jobs of `key`; `key` takes its turns among the
  // keys of `user`. A key's later jobs move to the user given last. False when
  // the job cannot run: the pool is stopping, or no thread exists and none can be
  // started.
  bool submit(const std::string& user, const std::string& key, Job job);
  bool submit(const std::string& key, std::function<void()> job) { return submit({}, key, Job{std::move(job)}); }
  bool submit(std::function<void()> job) { return submit({}, {}, Job{std::move(job)}); }

  std::size_t threads() const;

 private:
  struct Lane {
    std::deque<Job> jobs;
    std::size_t running = 0;
    std::string user;
    bool ready = false;  // listed in its user's ready lanes
  };
  struct User {
    std::deque<std::string> ready;  // its lanes whose turn comes, in order
    bool listed = false;            // in ready_users_
  };

  void worker();
  // Starts one more thread when below the cap; false when none was started.
  bool start_thread();
  // Lists the lane as ready when it has a job waiting and room to run it; true
  // when it was listed by this call.
  bool make_ready(const std::string& key, Lane& lane);
  // Takes the next turn: the user at the front, then that user's lane at the
  // front; each goes to the back of its list while it has more.
  std::string take_turn();
  // Moves a lane to another user's turns.
  void move_lane(const std::string& key, Lane& lane, const std::string& user);

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable gone_cv_;
  std::unordered_map<std::string, Lane> lanes_;
  std::unordered_map<std::string, User> users_;  // users with ready lanes
  std::deque<std::string> ready_users_;          // users whose turn comes, in order
  std::size_t ready_lanes_ = 0;
  std::size_t max_threads_;
  std::size_t max_per_key_;
  std::chrono::milliseconds idle_limit_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;       // threads waiting for a job
  std::size_t returning_ = 0;  // threads handing a result over, then back for the next job
  bool stopping_ = false;
};

}  // namespace pexar::daemon
