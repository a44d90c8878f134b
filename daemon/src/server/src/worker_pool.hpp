// Threads for method calls: a pool that grows on demand and shrinks when idle.
//
// Every call has an owner (the user it is charged to) and a key (its sender).
// The rule: an owner runs at most `per_owner` calls at once; the calls of all
// owners but `root` run on at most `threads` threads in all; root's calls run
// beside them and count in no one else's. However many calls one owner has,
// and however long they block, its further calls wait in its own queue, and
// another owner's call finds a thread at once unless the owners but root run
// `threads` calls already (with 64 and 16: four owners at their share); root's
// does unless root runs its own share already.
//
// Queued calls are served fairly, in two levels: the owners with a call that may
// start take turns, and within an owner's turn that owner's keys take turns, one
// call each; no key has more than `per_key` calls running at once. A flood from
// many connections of one user therefore takes one user's turn, not one turn per
// connection.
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
  // the result on. It may wait for a lock that its holder lets go of soon by
  // itself (the service's sending waits for the bus connection, which the bus
  // thread lets go of after each pass over at most 64 messages); a job queued
  // meanwhile waits for this thread rather than starting another.
  struct Job {
    std::function<void()> run;
    std::function<void()> hand_over = {};
  };

  struct Limits {
    std::size_t threads = 1;    // calls of every owner but root running at once
    std::size_t per_owner = 0;  // calls of one owner running at once (0: `threads`)
    std::size_t per_key = 0;    // calls of one key running at once (0: `per_owner`)
    std::string root = {};      // runs up to per_owner calls beside `threads` (empty: none does)
    std::chrono::milliseconds idle_limit = std::chrono::seconds(30);  // an idle thread ends then
  };

  explicit WorkerPool(Limits limits);
  ~WorkerPool();  // waits for the running jobs; queued jobs that never started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind the other jobs of `key` of `owner`. False when the job
  // cannot run: the pool is stopping, or no thread exists and none can be started.
  bool submit(const std::string& owner, const std::string& key, Job job);
  bool submit(const std::string& key, std::function<void()> job) { return submit({}, key, Job{std::move(job)}); }
  bool submit(std::function<void()> job) { return submit({}, {}, Job{std::move(job)}); }

  std::size_t threads() const;

 private:
  struct Lane {
    std::deque<Job> jobs;
    std::size_t running = 0;
    bool ready = false;  // listed in its owner's ready keys
  };
  struct Owner {
    std::unordered_map<std::string, Lane> lanes;  // by key, while a job of it waits or runs
    std::deque<std::string> ready;                // its keys whose turn comes, in order
    std::size_t running = 0;
    bool listed = false;  // in turns_
  };
  // A job taken from its queue, and whose it is.
  struct Turn {
    std::string owner, key;
    Job job;
  };
  enum Side : std::size_t { kShared, kRoot };

  Side side(const std::string& owner) const { return !limits_.root.empty() && owner == limits_.root ? kRoot : kShared; }
  // Lists the lane among its owner's ready keys when it has a job waiting and room to run it.
  void make_ready(Owner& owner, const std::string& key, Lane& lane);
  // Lists the owner in the turns of its side when it has a ready key and room in its share.
  void list(const std::string& name, Owner& owner);
  // The owners whose turn may start now: root's, and the others' while their
  // threads are not all taken.
  std::size_t startable() const;
  // Takes the job whose turn it is (startable() > 0): root's first, else the
  // owner at the front, then that owner's key at the front; each goes to the
  // back of its list while it has more.
  Turn take_turn();
  void end_turn(const Turn& turn);
  void worker();
  // Starts one more thread when below the cap; false when none was started.
  bool start_thread();

  const Limits limits_;
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable gone_cv_;
  std::unordered_map<std::string, Owner> owners_;  // with a job waiting or running
  std::deque<std::string> turns_[2];               // listed owners by side, in order
  std::size_t shared_running_ = 0;                 // jobs running of every owner but root
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;       // threads waiting for a job
  std::size_t returning_ = 0;  // threads handing a result over, then back for the next job
  bool stopping_ = false;
};

}  // namespace pexar::daemon
