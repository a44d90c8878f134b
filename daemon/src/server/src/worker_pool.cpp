#include "worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace pexar::daemon {

namespace {

// Runs a step of a job and lets go of what it holds, outside the pool's lock.
void run_once(std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // A job reports its own failures; nothing may escape a worker thread.
  }
  step = nullptr;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_per_key, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_per_key_(max_per_key == 0 ? max_threads_ : max_per_key),
      idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  lanes_.clear();
  users_.clear();
  ready_users_.clear();
  ready_lanes_ = 0;
  work_cv_.notify_all();
  gone_cv_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool WorkerPool::make_ready(const std::string& key, Lane& lane) {
  if (lane.ready || lane.jobs.empty() || lane.running >= max_per_key_) return false;
  lane.ready = true;
  ++ready_lanes_;
  User& user = users_[lane.user];
  user.ready.push_back(key);
  if (!user.listed) {
    user.listed = true;
    ready_users_.push_back(lane.user);
  }
  return true;
}

std::string WorkerPool::take_turn() {
  const std::string name = std::move(ready_users_.front());
  ready_users_.pop_front();
  User& user = users_[name];
  std::string key = std::move(user.ready.front());
  user.ready.pop_front();
  --ready_lanes_;
  if (user.ready.empty()) {
    users_.erase(name);
  } else {
    ready_users_.push_back(name);
  }
  return key;
}

void WorkerPool::move_lane(const std::string& key, Lane& lane, const std::string& user) {
  if (lane.user == user) return;
  if (lane.ready) {
    auto old = users_.find(lane.user);
    old->second.ready.erase(std::find(old->second.ready.begin(), old->second.ready.end(), key));
    if (old->second.ready.empty()) {
      ready_users_.erase(std::find(ready_users_.begin(), ready_users_.end(), lane.user));
      users_.erase(old);
    }
    --ready_lanes_;
    lane.ready = false;
  }
  lane.user = user;
  make_ready(key, lane);
}

bool WorkerPool::submit(const std::string& user, const std::string& key, Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  Lane& lane = lanes_[key];
  move_lane(key, lane, user);
  lane.jobs.push_back(std::move(job));
  // A lane listed already has a thread coming; one at its limit waits for a job
  // of its own lane to end.
  if (!make_ready(key, lane)) return true;
  if (idle_ + returning_ >= ready_lanes_) {
    // Woken after the lock is let go, the thread does not wait for it at once.
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  if (!start_thread() && threads_ == 0) {
    // No thread at all: nothing else is listed, and this lane was empty before.
    lanes_.erase(key);
    users_.clear();
    ready_users_.clear();
    ready_lanes_ = 0;
    return false;
  }
  return true;
}

bool WorkerPool::start_thread() {
  if (threads_ >= max_threads_) return false;
  try {
    std::thread(&WorkerPool::worker, this).detach();
    ++threads_;
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void WorkerPool::worker() {
  ::pthread_setname_np(::pthread_self(), "pexar-scene-dae");
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_lanes_ == 0 && !stopping_) {
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_limit_, [&] { return ready_lanes_ > 0 || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long: this thread ends
    }
    if (stopping_) break;
    const std::string key = take_turn();
    Lane* lane = &lanes_[key];
    lane->ready = false;
    Job job = std::move(lane->jobs.front());
    lane->jobs.pop_front();
    ++lane->running;
    make_ready(key, *lane);
    // More turns are waiting: one more thread takes the next (which does the same),
    // so every waiting call finds a thread while the cap allows. A thread handing
    // its result over comes back for one by itself.
    if (ready_lanes_ > 0) {
      if (idle_ > 0)
        work_cv_.notify_one();
      else if (returning_ == 0)
        start_thread();
    }
    lock.unlock();
    run_once(job.run);
    lock.lock();
    if (!stopping_) {
      lane = &lanes_[key];
      --lane->running;
      if (lane->jobs.empty() && lane->running == 0)
        lanes_.erase(key);
      else
        make_ready(key, *lane);  // a lane held at its limit has room again; this thread goes on
    }
    if (job.hand_over) {
      // From here this thread counts as available: a call that the hand-over
      // answers and that comes back at once finds it.
      ++returning_;
      lock.unlock();
      run_once(job.hand_over);
      lock.lock();
      --returning_;
    }
    if (stopping_) break;
  }
  --threads_;
  gone_cv_.notify_all();
}

}  // namespace pexar::daemon
