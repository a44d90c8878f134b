// A host program's thread pool, as the client's tests need one: a fixed set of
// worker threads taking tasks from one queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

namespace pexar::client::testing {

class ThreadPool {
 public:
  explicit ThreadPool(int n) {
    for (int i = 0; i < n; ++i)
      workers_.emplace_back([this] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop();
          }
          task();
        }
      });
  }
  ~ThreadPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::queue<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

// Runs `call` as a task of a pool of `workers` threads while every other worker
// is held busy until the call has finished. Answers its result, or nothing when
// it did not finish within a generous bound (a call that needs another worker
// of the pool would never finish).
template <class F>
auto call_in_busy_pool(int workers, F call) -> std::optional<decltype(call())> {
  using R = decltype(call());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch busy(workers - 1);
  std::promise<R> result;
  auto got = result.get_future();
  std::optional<R> out;
  {
    ThreadPool pool(workers);
    for (int i = 0; i < workers - 1; ++i)
      pool.post([&busy, released] {
        busy.count_down();
        released.wait();
      });
    busy.wait();
    pool.post([&] { result.set_value(call()); });
    const bool finished = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    if (finished) out.emplace(got.get());
  }  // the pool's workers are joined here
  return out;
}

}  // namespace pexar::client::testing
