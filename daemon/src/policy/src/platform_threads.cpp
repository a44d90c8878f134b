/*
 * Keeps a pool of detached worker threads. run gives a job to a waiting idle thread if there is
 * one; otherwise it starts a thread that runs the job and then joins the pool through serve. An
 * idle thread leaves after keep_ passes with no job.
 */
#include "pexar/daemon/platform_threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace pexar::daemon {

bool PlatformThreads::run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (idle_ > 0) {
      // The giver takes the idle slot under the lock, so two concurrent run calls never count on
      // the same waiting thread.
      --idle_;
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  try {
    std::thread([this, job = std::move(job)]() mutable {
      ::pthread_setname_np(::pthread_self(), "pexar-platform");
      job();
      serve();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::size_t PlatformThreads::idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void PlatformThreads::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    if (!cv_.wait_for(lock, keep_, [&] { return !jobs_.empty(); })) {
      // The wait fails only when the queue is still empty at timeout, so leaving never strands a
      // pushed job.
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

}  // namespace pexar::daemon
