#include "worker_pool.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace pexar::daemon {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_per_key, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_per_key_(max_per_key == 0 ? max_threads_ : max_per_key),
      idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  lanes_.clear();
  ready_.clear();
  work_cv_.notify_all();
  gone_cv_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::make_ready(const std::string& key, Lane& lane) {
  if (lane.ready || lane.jobs.empty() || lane.running >= max_per_key_) return;
  lane.ready = true;
  ready_.push_back(key);
}

bool WorkerPool::submit(const std::string& key, std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  Lane& lane = lanes_[key];
  lane.jobs.push_back(std::move(job));
  make_ready(key, lane);
  // A job of a lane at its limit waits for a job of its own lane to end.
  if (!lane.ready) return true;
  if (idle_ >= ready_.size()) {
    // Woken after the lock is let go, the thread does not wait for it at once.
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  if (!start_thread() && threads_ == 0) {
    lane.jobs.pop_back();
    if (lane.jobs.empty()) {
      ready_.pop_back();
      lanes_.erase(key);
    }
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
    if (ready_.empty() && !stopping_) {
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_limit_, [&] { return !ready_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long: this thread ends
    }
    if (stopping_) break;
    // The lane at the front takes one turn and goes to the back if it has more.
    const std::string key = std::move(ready_.front());
    ready_.pop_front();
    Lane* lane = &lanes_[key];
    lane->ready = false;
    std::function<void()> job = std::move(lane->jobs.front());
    lane->jobs.pop_front();
    ++lane->running;
    make_ready(key, *lane);
    // More turns are waiting: one more thread takes the next (which does the same),
    // so every waiting call finds a thread while the cap allows.
    if (!ready_.empty()) {
      if (idle_ > 0)
        work_cv_.notify_one();
      else
        start_thread();
    }
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may escape a worker thread.
    }
    job = nullptr;
    lock.lock();
    if (stopping_) break;
    lane = &lanes_[key];
    --lane->running;
    if (lane->jobs.empty() && lane->running == 0)
      lanes_.erase(key);
    else
      make_ready(key, *lane);  // a lane held at its limit has room again; this thread goes on
  }
  --threads_;
  gone_cv_.notify_all();
}

}  // namespace pexar::daemon
