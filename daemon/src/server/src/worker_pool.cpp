#include "worker_pool.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace pexar::daemon {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  work_cv_.notify_all();
  gone_cv_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    work_cv_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    try {
      std::thread(&WorkerPool::worker, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::worker() {
  ::pthread_setname_np(::pthread_self(), "pexar-scene-dae");
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long: this thread ends
    }
    if (stopping_) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may escape a worker thread.
    }
    job = nullptr;
    lock.lock();
  }
  --threads_;
  gone_cv_.notify_all();
}

}  // namespace pexar::daemon
