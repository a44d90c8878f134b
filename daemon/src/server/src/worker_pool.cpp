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

WorkerPool::Limits with_defaults(WorkerPool::Limits limits) {
  limits.threads = std::max<std::size_t>(limits.threads, 1);
  if (limits.per_owner == 0) limits.per_owner = limits.threads;
  if (limits.per_key == 0) limits.per_key = limits.per_owner;
  return limits;
}

}  // namespace

WorkerPool::WorkerPool(Limits limits)
    : limits_(with_defaults(std::move(limits))),
      max_threads_(limits_.threads + (limits_.root.empty() ? 0 : limits_.per_owner)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  owners_.clear();
  for (auto& turns : turns_) turns.clear();
  work_cv_.notify_all();
  gone_cv_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::make_ready(Owner& owner, const std::string& key, Lane& lane) {
  if (lane.ready || lane.jobs.empty() || lane.running >= limits_.per_key) return;
  lane.ready = true;
  owner.ready.push_back(key);
}

void WorkerPool::list(const std::string& name, Owner& owner) {
  if (owner.listed || owner.ready.empty() || owner.running >= limits_.per_owner) return;
  owner.listed = true;
  turns_[side(name)].push_back(name);
}

std::size_t WorkerPool::startable() const {
  const std::size_t room = limits_.threads - std::min(limits_.threads, shared_running_);
  return turns_[kRoot].size() + std::min(turns_[kShared].size(), room);
}

WorkerPool::Turn WorkerPool::take_turn() {
  std::deque<std::string>& turns = turns_[turns_[kRoot].empty() ? kShared : kRoot];
  Turn turn{std::move(turns.front()), {}, {}};
  turns.pop_front();
  Owner& owner = owners_.at(turn.owner);
  owner.listed = false;
  turn.key = std::move(owner.ready.front());
  owner.ready.pop_front();
  Lane& lane = owner.lanes.at(turn.key);
  lane.ready = false;
  turn.job = std::move(lane.jobs.front());
  lane.jobs.pop_front();
  ++lane.running;
  ++owner.running;
  if (side(turn.owner) == kShared) ++shared_running_;
  make_ready(owner, turn.key, lane);
  list(turn.owner, owner);
  return turn;
}

void WorkerPool::end_turn(const Turn& turn) {
  Owner& owner = owners_.at(turn.owner);
  Lane& lane = owner.lanes.at(turn.key);
  --lane.running;
  --owner.running;
  if (side(turn.owner) == kShared) --shared_running_;
  if (lane.jobs.empty() && lane.running == 0)
    owner.lanes.erase(turn.key);
  else
    make_ready(owner, turn.key, lane);  // a lane held at its limit has room again
  if (owner.lanes.empty())
    owners_.erase(turn.owner);
  else
    list(turn.owner, owner);  // so has an owner held at its share
}

bool WorkerPool::submit(const std::string& owner_name, const std::string& key, Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  Owner& owner = owners_[owner_name];
  Lane& lane = owner.lanes[key];
  lane.jobs.push_back(std::move(job));
  // A turn listed already has a thread coming; one held at its limits waits for
  // a job of its own to end, or of the others' for their threads.
  const std::size_t before = startable();
  make_ready(owner, key, lane);
  list(owner_name, owner);
  if (startable() == before) return true;
  if (idle_ + returning_ >= startable()) {
    // Woken after the lock is let go, the thread does not wait for it at once.
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  if (!start_thread() && threads_ == 0) {
    // No thread at all: nothing else is queued, and this lane was empty before.
    owners_.clear();
    for (auto& turns : turns_) turns.clear();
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
    if (startable() == 0 && !stopping_) {
      ++idle_;
      bool woke = work_cv_.wait_for(lock, limits_.idle_limit, [&] { return startable() > 0 || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long: this thread ends
    }
    if (stopping_) break;
    Turn turn = take_turn();
    // More turns may start: one more thread takes the next (which does the same),
    // so every waiting call finds a thread while the limits allow. A thread
    // handing its result over comes back for one by itself.
    if (startable() > 0) {
      if (idle_ > 0)
        work_cv_.notify_one();
      else if (returning_ == 0)
        start_thread();
    }
    lock.unlock();
    run_once(turn.job.run);
    lock.lock();
    if (!stopping_) end_turn(turn);  // this thread goes on with what its end lets start
    if (turn.job.hand_over) {
      // From here this thread counts as available: a call that the hand-over
      // answers and that comes back at once finds it.
      ++returning_;
      lock.unlock();
      run_once(turn.job.hand_over);
      lock.lock();
      --returning_;
    }
    if (stopping_) break;
  }
  --threads_;
  gone_cv_.notify_all();
}

}  // namespace pexar::daemon
